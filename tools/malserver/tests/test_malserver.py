"""Tests of the reference MAL server: its byte encoding and decoding against
hand-written vectors, and its scripted replies and log-on checks over
loopback."""

import base64
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import malserver  # noqa: E402
import malwire as w  # noqa: E402

H = bytes.fromhex


class EncodingVectors(unittest.TestCase):
    def test_compact_integers(self):
        for value, hexbytes in [(0, "00"), (253, "fd"), (254, "fe00fe"), (65535, "feffff"),
                                (65536, "ff00010000"), (0xFFFFFFFF, "ffffffffff")]:
            self.assertEqual(w.enc_ci(value), H(hexbytes), value)
            self.assertEqual(w.Reader(H(hexbytes)).ci(), value, value)

    def test_strings_and_blocks(self):
        self.assertEqual(w.enc_string(None), H("00"))
        self.assertEqual(w.enc_string(""), H("00"))
        self.assertEqual(w.enc_string("ab"), H("026162"))
        self.assertIsNone(w.Reader(H("00")).string())
        self.assertEqual(w.enc_cstring("ab"), H("616200"))
        self.assertEqual(w.enc_block(b"x" * 300)[:3], H("fe012c"))

    def test_server_commands(self):
        cases = [
            (w.enc_command(0), "0000"),
            (w.enc_command(4, w.body_senddeviceinfo(True)), "040101"),
            (w.enc_command(8, w.body_nonce(bytes(range(16)))), "0810" + bytes(range(16)).hex()),
            (w.enc_command(12, w.body_dbname("MemoDB")), "0c0706" + b"MemoDB".hex()),
            (w.enc_command(16, w.body_record(258, 2, b"\x41\x42", None)),
             "1009" "00000102" "02" "024142" "00"),
            (w.enc_command(15, w.body_goodbye(1, 0, "ok")), "0f05" "01" "00" "026f6b"),
            (w.enc_command(9, w.body_task("T", False)), "0903" "0154" "00"),
            (w.enc_command(10, w.body_item(1, 3, "I")), "0a04" "01" "03" "0149"),
            # friendly "F", nothing else, hashed and the second flag: flags byte 03.
            (w.enc_command(6, w.body_serverconfig("F", None, None, None, True, True, 1, 2, 3)),
             "0609" "0146" "00" "00" "00" "03" "01" "02" "03"),
            (w.enc_command(1, w.body_expansion(0, w.inner_resource(0, w.enc_cstring("Srv")))),
             "0108" "00" "06" "00" "04" + b"Srv\x00".hex()),
        ]
        for got, want in cases:
            self.assertEqual(got.hex(), want)

    def test_database_config_platform_data(self):
        # Four-letter creator and type take 5 bytes each; flags 1 one byte.
        p = w.palm_db_platform("CRVN", "DATA", 1)
        self.assertEqual(p.hex(), "ff4352564e" "ff44415441" "01")
        body = w.body_databaseconfig("N", 1, True, p)
        self.assertEqual(body.hex(), "014e" "01" "01" "0b" + p.hex())

    def test_change_server_config_inner(self):
        inner = w.inner_change_server_config(True, 0x1F, "h", 80, "u", "pw", True)
        self.assertEqual(inner.hex(), "01" "1f" "0168" "50" "0175" "027077" "01")
        port_inner = w.inner_change_server_config(False, 2, None, 8080, None, None, False)
        self.assertEqual(port_inner.hex(), "00" "02" "00" "fe1f90" "00" "00" "00")

    def test_declared_length_override_keeps_framing(self):
        self.assertEqual(w.enc_command(16, H("0102030405"), 2).hex(), "10020102")
        self.assertEqual(w.enc_command(7, H("01"), 3).hex(), "0703010000")


class DecodingVectors(unittest.TestCase):
    def decode(self, hexbytes):
        return w.decode_stream(H(hexbytes))

    def test_hello2(self):
        header, cmds, err = self.decode("da7e0100" "0208" "026162" "00" "00" "00" "00" "03" "0000")
        self.assertIsNone(err)
        self.assertEqual(header, {"magic": 0xDA7E, "major": 1, "minor": 0})
        hello = cmds[0]
        self.assertEqual((hello["username"], hello["digest"], hello["nonce"], hello["serverUid"]),
                         ("ab", "null", None, 3))
        self.assertEqual(cmds[1]["name"], "AG_END_CMD")

    def test_hello_digest_length_other_than_16_consumes_16(self):
        body = "00" "05" + "11" * 16 + "10" + "22" * 16 + "00" "00"
        stream = "da7e0100" "02" + w.enc_ci(len(body) // 2).hex() + body + "0000"
        _, cmds, err = self.decode(stream)
        self.assertIsNone(err)
        self.assertEqual(cmds[0]["digest"], "<assigned>")
        self.assertEqual(cmds[0]["nonce"], "22" * 16)
        self.assertIsNone(cmds[0]["serverUid"])  # the older HELLO

    def test_client_commands(self):
        stream = ("da7e0100"
                  "0c0302" "4442"                       # OPENDATABASE "DB"
                  "1209" "02" "00000005" "00000105"      # NEWIDS 5, 261
                  "100b" "fffffffe" "01" "0278" "79" "020001"  # RECORD -2, mod 1
                  "0d00"                                 # CLOSEDATABASE
                  "110302" "5844"                        # UNKNOWNDATABASE "XD"
                  "0000")
        _, cmds, err = self.decode(stream)
        self.assertIsNone(err)
        self.assertEqual([c["code"] for c in cmds], [12, 18, 16, 13, 17, 0])
        self.assertEqual(cmds[1]["ids"], [5, 261])
        rec = cmds[2]
        self.assertEqual((rec["recordId"], rec["modification"], rec["dataHex"], rec["platformHex"]),
                         (-2, 1, "7879", "0001"))

    def test_ping_stream_is_kept_as_bytes(self):
        _, cmds, err = self.decode("da7e0100" "1300" "0000")
        self.assertIsNone(err)
        self.assertEqual([c["name"] for c in cmds], ["AG_PING_CMD", "AG_END_CMD"])

    def test_malformed_streams(self):
        for hexbytes, fragment in [
            ("da7e01", "header"),
            ("da7f0100" "0000", "magic"),
            ("da7e0100" "0c0506" "4142", "declares"),          # body beyond the data
            ("da7e0100" "0c02" "0541" "0000", "command 12"),   # string beyond the body
            ("da7e0100" "0401ff" "0000", "Boolean"),           # Boolean byte 255
            ("da7e0100" "1301" "00" "0000" "00", "after END"),
            ("da7e0100" "1300", "without END"),
        ]:
            _, _, err = self.decode(hexbytes)
            self.assertIsNotNone(err, hexbytes)
            self.assertIn(fragment, err, hexbytes)

    def test_server_commands_round_trip(self):
        reply = malserver.Composer(malserver.ServerState({}, None, False)).compose({
            "serverConfig": {"friendlyName": "F", "hashPassword": True, "readTimeout": 9},
            "nonce": "00" * 15 + "01", "cookie": "c",
            "expansions": [{"code": 1, "changeMask": 2, "port": 81}],
            "databases": [{"name": "D", "creator": "CRVN", "type": "DATA",
                           "clearMods": True, "records": [{"id": 7, "mod": 4, "text": "t"}]}],
            "goodbye": {"status": 2, "errorCode": 5, "message": "m"}})
        _, cmds, err = w.decode_stream(b"".join(reply.segments), redact=False)
        self.assertIsNone(err)
        self.assertEqual([c["code"] for c in cmds], [6, 8, 7, 1, 5, 12, 14, 16, 13, 15, 0])
        self.assertTrue(cmds[0]["hashPassword"])
        self.assertEqual(cmds[0]["readTimeout"], 9)
        self.assertEqual(cmds[3]["port"], 81)
        self.assertEqual(cmds[7]["dataHex"], "7400")
        self.assertEqual((cmds[9]["goodbyeStatus"], cmds[9]["goodbyeErrorCode"]), (2, 5))


class LogonFields(unittest.TestCase):
    def test_clear_password_field(self):
        self.assertEqual(w.clear_password_field("secret"), b"secret" + bytes(10))
        self.assertEqual(w.clear_password_field(""), bytes(15) + b"\xff")
        self.assertEqual(w.clear_password_field("x" * 20), b"x" * 16)

    def test_hashed_field_binds_the_nonce(self):
        n1, n2 = bytes(16), b"\x01" * 16
        self.assertNotEqual(w.hashed_password_field("u", "p", n1), w.hashed_password_field("u", "p", n2))
        # MD5 over username, MD5(password), nonce.
        expect = hashlib.md5(b"u" + hashlib.md5(b"p").digest() + n2).digest()
        self.assertEqual(w.hashed_password_field("u", "p", n2), expect)


def hello_stream(username="user", digest=None, nonce=None, extra=b"", cookie=None):
    return (w.stream_header() +
            w.enc_command(2, w.body_hello(username, digest, nonce, 0, cookie, 1)) +
            extra + w.enc_command(0))


class Stopping(unittest.TestCase):
    """The server as a program: SIGTERM ends it while a handler runs."""

    def test_sigterm_reaches_the_main_thread_while_a_client_is_served(self):
        with tempfile.TemporaryDirectory() as tmp:
            scenario = os.path.join(tmp, "scenario.json")
            with open(scenario, "w") as f:
                f.write("{}")
            server = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "..", "malserver.py"),
                                       "--scenario", scenario, "--port-range", "22000-22999"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                port = int(server.stdout.readline().split()[2])
                # Half a request: its handler thread waits for the rest.
                client = socket.create_connection(("127.0.0.1", port), timeout=10)
                client.sendall(b"POST /sync HTTP/1.0\r\n")
                handlers = []
                deadline = time.monotonic() + 10
                while not handlers and time.monotonic() < deadline:
                    tasks = os.listdir("/proc/%d/task" % server.pid)
                    handlers = [t for t in tasks if int(t) != server.pid]
                    time.sleep(0.02)
                self.assertTrue(handlers, "no handler thread started")
                for task in handlers:
                    with open("/proc/%d/task/%s/status" % (server.pid, task)) as f:
                        blocked = int(next(l for l in f if l.startswith("SigBlk:")).split()[1], 16)
                    self.assertTrue(blocked & (1 << (signal.SIGTERM - 1)), "a handler thread takes SIGTERM")
                server.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait(timeout=10), 0)
                client.close()
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                server.stdout.close()


class LiveServer(unittest.TestCase):
    """Runs the server on a loopback port of 22000-22999 for one test."""

    def start(self, scenario):
        self.tmp = tempfile.TemporaryDirectory()
        self.record_path = os.path.join(self.tmp.name, "record.jsonl")
        self.server = malserver.bind("127.0.0.1", 0, (22000, 22999))
        self.server.state = malserver.ServerState(scenario, self.record_path, False)
        self.server.max_body = 1 << 20
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def tearDown(self):
        if hasattr(self, "server"):
            self.server.shutdown()
            self.server.server_close()
            self.thread.join()
            self.server.state.record.close()
            self.tmp.cleanup()

    def post(self, body, path="/sync", headers=None):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        head = "POST %s HTTP/1.0\r\nHost: x\r\nContent-Length: %d\r\n" % (path, len(body))
        for k, v in (headers or {}).items():
            head += "%s: %s\r\n" % (k, v)
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), rest

    def records(self):
        with open(self.record_path) as f:
            return [json.loads(line) for line in f]

    def reply_commands(self, body):
        _, cmds, err = w.decode_stream(body, redact=False)
        self.assertIsNone(err)
        return cmds

    def test_sync_reply_bytes_and_record(self):
        self.start({"sendDeviceInfo": True, "cookie": {"hex": "abcd"},
                    "databases": [{"name": "DB", "records": [{"id": 3, "mod": 3}]}],
                    "goodbye": {"message": "bye"}})
        upload = (w.enc_command(12, w.body_dbname("DB")) +
                  w.enc_command(16, w.body_record(9, 1, b"hi\x00", None)) + w.enc_command(13))
        status, body = self.post(hello_stream(extra=upload))
        self.assertEqual(status, 200)
        self.assertEqual(body.hex(),
                         "da7e0100" "040101" "070302abcd" "05060244" "42" "000000"
                         "0c03024442" "100700000003" "03" "0000" "0d00"
                         "0f06" "00" "00" "03627965" "0000")
        rec = self.records()[0]
        self.assertEqual((rec["kind"], rec["exchange"], rec["logon"]["result"]), ("sync", 1, "unchecked"))
        self.assertEqual([c["name"] for c in rec["commands"]],
                         ["AG_HELLO_CMD", "AG_OPENDATABASE_CMD", "AG_RECORD_CMD",
                          "AG_CLOSEDATABASE_CMD", "AG_END_CMD"])
        self.assertEqual(rec["commands"][2]["text"], "hi")

    def test_clear_logon(self):
        self.start({"auth": {"mode": "clear", "username": "user", "password": "pw"}})
        good = w.clear_password_field("pw")
        for digest, result in [(good, "clear"), (w.clear_password_field("px"), "rejected")]:
            status, body = self.post(hello_stream(digest=digest))
            self.assertEqual(status, 200)
            gb = [c for c in self.reply_commands(body) if c["code"] == 15][0]
            self.assertEqual(self.records()[-1]["logon"]["result"], result)
            self.assertEqual(gb["goodbyeErrorCode"], 0 if result == "clear" else 1)
        # A null digest is challenged with an all-zero nonce.
        _, body = self.post(hello_stream())
        self.assertEqual([c["code"] for c in self.reply_commands(body)], [8, 15, 0])
        self.assertEqual(self.reply_commands(body)[0]["nonce"], "00" * 16)
        self.assertEqual(self.records()[-1]["logon"]["result"], "challenge")
        # The clear password never reaches the record.
        with open(self.record_path) as f:
            self.assertNotIn(good.hex(), f.read())

    def test_hashed_logon_challenge_then_success(self):
        self.start({"auth": {"mode": "hashed", "username": "user", "password": "pw"},
                    "serverConfig": {"friendlyName": "S", "hashPassword": True}})
        status, body = self.post(hello_stream())
        cmds = self.reply_commands(body)
        self.assertEqual([c["code"] for c in cmds], [6, 8, 15, 0])
        self.assertEqual(cmds[2]["goodbyeStatus"], 1)
        nonce = bytes.fromhex(cmds[1]["nonce"])
        self.assertEqual(self.records()[-1]["logon"]["result"], "challenge")

        self.post(hello_stream(digest=w.hashed_password_field("user", "pw", nonce), nonce=nonce))
        self.assertEqual(self.records()[-1]["logon"]["result"], "hashed")
        self.post(hello_stream(digest=w.hashed_password_field("user", "bad", nonce), nonce=nonce))
        self.assertEqual(self.records()[-1]["logon"]["result"], "rejected")
        # A nonce this server never issued is challenged again.
        other = b"\x07" * 16
        self.post(hello_stream(digest=w.hashed_password_field("user", "pw", other), nonce=other))
        self.assertEqual(self.records()[-1]["logon"]["result"], "challenge")

    def test_exchanges_sync_again_and_http_status(self):
        self.start({"syncAgain": 1, "exchanges": [{}, {"http": {"status": 500, "reason": "Oops"}}],
                    "goodbye": {"status": 0}})
        _, body = self.post(hello_stream())
        self.assertEqual(self.reply_commands(body)[0]["goodbyeStatus"], 1)
        status, _ = self.post(hello_stream())
        self.assertEqual(status, 500)
        _, body = self.post(hello_stream())
        self.assertEqual(self.reply_commands(body)[0]["goodbyeStatus"], 0)
        self.assertEqual([r["exchange"] for r in self.records()], [1, 2, 3])

    def test_http_authorization_401_then_success(self):
        self.start({"httpAuth": {"username": "u", "password": "p"}})
        status, _ = self.post(hello_stream())
        self.assertEqual(status, 401)
        wrong = "Basic " + base64.b64encode(b"u:x").decode()
        self.assertEqual(self.post(hello_stream(), headers={"Authorization": wrong})[0], 401)
        good = "Basic " + base64.b64encode(b"u:p").decode()
        status, _ = self.post(hello_stream(), path="http://127.0.0.1:1/sync",
                              headers={"Authorization": good})
        self.assertEqual(status, 200)
        recs = self.records()
        self.assertEqual([r["httpAuth"] for r in recs], ["absent", "wrong", "ok"])
        self.assertEqual(recs[2]["headers"]["authorization"], "<assigned>")
        self.assertEqual(recs[2]["exchange"], 1)  # refused requests are not exchanges

    def test_ping_subscription_and_bad_requests(self):
        self.start({})
        ping = H("da7e0100" "1300" "0000")
        status, body = self.post(ping)
        self.assertEqual((status, body), (200, H("da7e0100" "0000")))
        rec = self.records()[-1]
        self.assertEqual((rec["kind"], rec["bodyHex"]), ("ping", ping.hex()))

        payload = b"<?xml version=\"1.0\" ?><sub>abc</sub>\x00"
        _, body = self.post(hello_stream(extra=w.enc_command(20, w.enc_block(payload))), path="/sync/sub")
        self.assertEqual(self.reply_commands(body)[0]["goodbyeMessage"], "Subs file submitted successfully")
        self.assertEqual(self.records()[-1]["commands"][1]["payload"], payload[:-1].decode())

        self.assertEqual(self.post(H("da7e0100" "0c0506"))[0], 400)
        self.assertEqual(self.post(ping, path="/other")[0], 404)

    def test_bodies_that_end_early_get_400(self):
        # A HELLO or XMLDATA body cut at every length: framing intact, the
        # fields short. Each is answered 400 and the server keeps serving.
        self.start({})
        hello = w.body_hello("user", None, None, 0, b"ck", 1)
        xml = w.enc_block(b"<sub>abc</sub>")
        cases = [(2, hello[:n]) for n in range(len(hello) - 2)] + [(20, xml[:n]) for n in range(len(xml))]
        for code, body in cases:
            with self.subTest(code=code, length=len(body)):
                stream = w.stream_header() + w.enc_command(code, body) + w.enc_command(0)
                path = "/sync/sub" if code == 20 else "/sync"
                self.assertEqual(self.post(stream, path=path)[0], 400)
        self.assertEqual(self.post(hello_stream())[0], 200)

    def get(self, path, host="x"):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(l.split(": ", 1) for l in lines[1:])
        return int(lines[0].split()[1]), headers, rest

    def test_documents_over_http(self):
        self.start({"name": "Demo <&> Server", "auth": {"mode": "hashed", "username": "ann", "password": "pw"}})
        status, headers, body = self.get("/corvane.crv", host="127.0.0.1:%d" % self.port)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/x-corvane-server")
        self.assertIn('filename="corvane.crv"', headers["Content-Disposition"])
        import xml.dom.minidom
        el = xml.dom.minidom.parseString(body).documentElement
        self.assertEqual(el.tagName, "MALServer")
        got = {k: el.getAttribute(k) for k in ("friendlyName", "hostname", "port", "username",
                                               "password", "hashPassword")}
        self.assertEqual(got, {"friendlyName": "Demo <&> Server", "hostname": "127.0.0.1",
                               "port": str(self.port), "username": "ann", "password": "pw",
                               "hashPassword": "TRUE"})
        self.assertTrue(el.getAttribute("confirmation"))
        for path in ("/sample.sub", "/sample.subs"):
            status, headers, body = self.get(path)
            self.assertEqual((status, headers["Content-Type"]), (200, "application/x-corvane-subscription"))
            self.assertEqual(body, malserver.SAMPLE_SUBSCRIPTION.encode())
        self.assertEqual([r["kind"] for r in self.records()], ["document"] * 3)
        self.assertEqual(self.get("/other.crv")[0], 405)

    def test_subscription_record_is_decoded(self):
        self.start({})
        head = ('<?xml version="1.0" encoding="UTF-8" ?><!DOCTYPE zezozer_subs_file '
                '[ <!ELEMENT sub (#PCDATA)>]><sub>').encode()
        for payload, envelope, content, message in [
                (head + b"abc</sub>\x00", True, "abc", "Subs file submitted successfully"),
                (b"abc\x00", False, None, "File submitted successfully")]:
            _, body = self.post(hello_stream(extra=w.enc_command(20, w.enc_block(payload))),
                                path="/sync/sub")
            self.assertEqual(self.reply_commands(body)[0]["goodbyeMessage"], message)
            sub = self.records()[-1]["subscription"]
            self.assertEqual(sub, {"length": len(payload), "terminated": True,
                                   "text": payload[:-1].decode(), "envelope": envelope,
                                   "content": content, "bodyHex": w.enc_block(payload).hex(),
                                   "nonceIsPayloadDigest": False})
        payload = b"abc\x00"
        self.post(hello_stream(nonce=hashlib.md5(payload).digest(),
                               extra=w.enc_command(20, w.enc_block(payload))), path="/sync/sub")
        self.assertTrue(self.records()[-1]["subscription"]["nonceIsPayloadDigest"])
        self.post(hello_stream(), path="/sync/sub")
        self.assertIsNone(self.records()[-1]["subscription"])

    def test_stream_faults(self):
        self.start({"exchanges": [
            {"closeAfterBytes": 6},
            {"garbageHex": "0102"},
            {"commands": [{"cmd": "RECORD", "id": 1, "text": "abc", "length": 3},
                          {"cmd": "raw", "hex": "ee"}, {"cmd": "close"}]},
        ]})
        _, body = self.post(hello_stream())
        self.assertEqual(body, H("da7e0100" "0f03"))
        _, body = self.post(hello_stream())
        self.assertEqual(body, H("0102"))
        _, body = self.post(hello_stream())
        self.assertEqual(body, H("da7e0100" "1003000000" "ee"))


if __name__ == "__main__":
    unittest.main()
