"""The reference MAL server over HTTPS (--tls-cert, --tls-key): a verified
client gets the MAL reply, a client that does not speak TLS gets nothing
and holds up no one, and an unusable key stops the server at start."""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(os.path.dirname(HERE), "malserver.py")


@unittest.skipUnless(shutil.which("openssl"), "the openssl command line is not installed")
class ServesHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="malserver-tls-")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", cls.key, "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self, *extra):
        p = subprocess.Popen([sys.executable, "-B", SERVER, "--port-range", "23000-23999", *extra],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close(), p.stderr.close()))
        return p

    def test_verified_client_gets_the_reply_and_plain_clients_get_nothing(self):
        p = self.start("--tls-cert", self.cert, "--tls-key", self.key)
        line = p.stdout.readline().split()
        self.assertEqual(line[0], "LISTEN")
        port = int(line[2])
        # A client that sends plain HTTP is dropped...
        with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
            plain.sendall(b"POST /sync HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
            try:
                data = plain.recv(100)
            except ConnectionResetError:
                data = b""
            self.assertFalse(data.startswith(b"HTTP/"), data)
        # ...and the next one, verified against the certificate, is served.
        context = ssl.create_default_context(cafile=self.cert)
        body = bytes.fromhex("da7e01000000")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                self.assertGreaterEqual(tls.version(), "TLSv1.2")
                tls.sendall(b"POST /sync HTTP/1.0\r\nContent-Type: application/x-mal-client-data\r\n"
                            b"Content-Length: 6\r\n\r\n" + body)
                reply = b""
                while True:
                    try:
                        chunk = tls.recv(65536)
                    except ssl.SSLError:
                        break
                    if not chunk:
                        break
                    reply += chunk
        head, _, stream = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertEqual(stream[:4], bytes.fromhex("da7e0100"))

    def test_unusable_key_stops_the_server(self):
        p = self.start("--tls-cert", self.cert, "--tls-key", os.path.join(self.dir, "none.pem"))
        self.assertEqual(p.wait(timeout=20), 2)
        self.assertIn("cannot use the TLS certificate or key", p.stderr.read())


if __name__ == "__main__":
    unittest.main()
