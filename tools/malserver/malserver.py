#!/usr/bin/env python3
"""Reference MAL server: the server side of the MAL protocol over HTTP.

It answers MAL requests (HTTP POST, body a MAL stream) on "/sync" and
"/sync/sub" with replies scripted by a JSON scenario, checks the client's
log-on, and records every request it received, decoded, as one JSON line.
It is the peer of the integration tests and serves the demo content.
Standard library only.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from xml.sax import saxutils

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import malwire as w  # noqa: E402

SCENARIO_HELP = """\
Scenario file (JSON object). Every key is optional.

  Per-server keys
    "name"          text, informational only
    "auth"          log-on check of HELLO:
                      {"mode": "none" | "clear" | "hashed" | "either",
                       "username": "...", "password": "...",
                       "requireIssuedNonce": true,
                       "failure": {"status": 0, "errorCode": 1,
                                   "message": "Invalid user name or password."},
                       "challengeMessage": null}
                    clear: the digest field must hold the clear password
                    (its first 16 bytes, zero-padded; no password = 15 zero
                    bytes and 0xFF). hashed: it must be MD5(username,
                    MD5(password), nonce) with the nonce the HELLO carries,
                    which must be one this server handed out (or, on
                    "/sync/sub", the MD5 of the XMLDATA payload). A log-on
                    with a null digest (the client does not know yet how
                    the server takes passwords), or a hashed one with an
                    unknown nonce, gets a challenge: [SERVERCONFIG], NONCE
                    (fresh for hashed and either, all zero for clear),
                    GOODBYE status 1 (sync again), END. A wrong log-on gets
                    the failure GOODBYE and END. The default mode is none
                    (no check).
    "httpAuth"      {"username": "...", "password": "..."}: requests without
                    the matching "Authorization: Basic" header get HTTP 401
                    (so a client that retries with credentials sees 401 then
                    success). Applies to every path.
    "serverUri"     another request path accepted as the sync path (the
                    serverUri of "serverConfig" is accepted as well)
    "syncAgain"     n: GOODBYE status 1 on the first n sync exchanges
    "exchanges"     list of reply objects: entry k (1-based) is merged over
                    the top-level reply keys for sync exchange k; later
                    exchanges use the top-level keys alone. Every sync request
                    that reaches MAL decoding counts as an exchange (also
                    challenges and refused log-ons); pings do not.
    "ping"          reply object for ping requests (default: END only)
    "subscription"  reply object for "/sync/sub" (default: GOODBYE with
                    "Subs file submitted successfully" for an enveloped
                    payload, "File submitted successfully" for another one,
                    "No file received" without XMLDATA; then END)
    "document"      what GET "/corvane.crv" (this server's auto-configuration
                    document, application/x-corvane-server) and GET
                    "/sample.sub" or "/sample.subs" (a sample subscription,
                    application/x-corvane-subscription) hand out:
                    {"friendlyName", "hostname", "port", "username",
                     "password", "hashPassword": bool, "description",
                     "userUrl", "serverUri", "confirmation",
                     "confirmationcaption", "subscription": text}; by
                    default the name, the host the request was sent to, the
                    listening port and the "auth" account

  Reply keys (top level, or inside "exchanges" entries, "ping",
  "subscription"); commands go out in this order:
    "http"             {"status": 200, "reason": "OK", "headers": {},
                        "body": "text"}: a status other than 200 sends only
                        the HTTP reply, no MAL stream
    "closeWithoutReply" true: read the request, close without a byte
    "stallBeforeReply" seconds to wait before the HTTP reply
    "streamHeader"     {"magic": 55934, "major": 1, "minor": 0}
    "serverConfig"     SERVERCONFIG: {"friendlyName", "userUrl",
                        "description", "serverUri", "hashPassword": bool,
                        "serverConfigFlag": bool, "connectTimeout",
                        "writeTimeout", "readTimeout"}
    "sendDeviceInfo"   SENDDEVICEINFO with this Boolean
    "nonce"            NONCE: 32 hex digits, "random" (fresh each reply) or
                        "zero"
    "cookie"           COOKIE: a text, {"text": ...} or {"hex": ...}
    "expansions"       EXPANSIONs: {"code": 0, "serverType": "Name"},
                        {"code": 0, "resourceType": n, "resourceHex": ...},
                        {"code": 1, "disable", "changeMask", "hostname",
                         "port", "username", "password", "secureConnection"},
                        {"code": n, "innerHex": inner bytes}
    "tasks"            [{"name", "bufferable", "items": ["name", ...]}]:
                        TASK, then ITEM i of n per name
    "databases"        [database]: first a DATABASECONFIG for each (unless
                        "configure": false), then the DELETEDATABASEs, then
                        for each database that is opened: [TASK] OPENDATABASE
                        [CLEARMODS] ([ITEM] RECORD)... CLOSEDATABASE
    "deleteDatabases"  [names]: DELETEDATABASE each
    "commands"         explicit commands appended after the databases
    "goodbye"          {"status": 0, "errorCode": 0, "message": null};
                        null sends none
    "end"              false: no END
    "closeAfterBytes"  close the connection after this many bytes of the MAL
                        stream (header included)
    "garbageHex"       send these bytes instead of the MAL stream

  Database object:
    {"name": "NewsDB", "configure": true, "sendRecordsMode": 0,
     "sendRecordPlatformData": false, "creator": "CRVN", "type": "DATA",
     "flags": 0 (or "platformHex"), "open": (default: when it has records,
     "generate", "clearMods" or "task"), "clearMods": false,
     "task": {"name", "bufferable"}, "items": false (ITEM before each record),
     "records": [record], "generate": {"count", "size", "mod", "firstId"}}
  Record object:
    {"id": 1, "mod": 2, "text": "..." (its bytes and a NUL) or "hex": "...",
     "resourceId": n (record platform data, Int16) or "platformHex": "...",
     "name": "shown in ITEM"}
    mod: 1 updated, 2 new, 3 deleted, 4 new with a handheld-assigned id
  Explicit command object: {"cmd": NAME, ...fields}, NAME one of END,
    EXPANSION, SENDDEVICEINFO, DATABASECONFIG, SERVERCONFIG, COOKIE, NONCE,
    TASK, ITEM, DELETEDATABASE, OPENDATABASE, CLOSEDATABASE, CLEARMODS,
    GOODBYE, RECORD, HELLO, DEVICEINFO, UNKNOWNDATABASE, NEWIDS, PING, XMLDATA
    (fields as above; TASK "name"/"bufferable"; ITEM "currentItem",
    "totalItems", "itemName"; OPENDATABASE "name"; GOODBYE "status",
    "errorCode", "message"; NEWIDS "ids"; XMLDATA "text"/"hex"). "hex"
    replaces the body, "length" replaces the declared body length (the body
    is cut or zero-padded to it). Pseudo commands: {"cmd": "raw", "hex"},
    {"cmd": "command", "code", "hex"}, {"cmd": "stall", "seconds"},
    {"cmd": "close"}.

  Texts are bytes in ISO-8859-1.

Record (--record FILE): one JSON object per request, written before the
reply is sent: "seq", "time", "method", "target", "path", "kind" ("sync",
"ping", "subscription", "document", "other"), "exchange", "headers" (names in lower
case; credentials shown as "<assigned>"), "httpAuth" ("ok", "wrong",
"absent" or null), "bodyLength", "stream" (magic, major, minor), "commands"
(each with "code", "name", "length" and its fields; HELLO's digest is
"null" or "<assigned>", never its bytes), "decodeError", "logon" ("result":
"unchecked", "clear", "hashed", "challenge", "rejected"), "bodyHex" (only
for requests without HELLO), "reply" ("status", "bytes", "commands"), "subscription" (on
"/sync/sub": "length" of the XMLDATA payload, "terminated" by one zero
byte, "text" without that zero, "envelope" true when the text is the
subscription envelope, "content" the text inside it, "bodyHex" the
XMLDATA command's body, "nonceIsPayloadDigest" whether HELLO's nonce is the
MD5 of the payload).
"""

REPLY_KEYS = {
    "http", "closeWithoutReply", "stallBeforeReply", "streamHeader",
    "serverConfig", "sendDeviceInfo", "nonce", "cookie", "expansions",
    "tasks", "databases", "deleteDatabases", "commands", "goodbye", "end",
    "closeAfterBytes", "garbageHex",
}


class ScenarioError(Exception):
    pass


def blob(v):
    """Bytes from a scenario value: a text, {"text"} or {"hex"}."""
    if v is None:
        return None
    if isinstance(v, dict):
        if "hex" in v:
            return bytes.fromhex(v["hex"])
        return w.text_bytes(v.get("text"))
    return w.text_bytes(v)


def record_data(rec):
    if "hex" in rec:
        return bytes.fromhex(rec["hex"])
    if rec.get("text") is not None:
        return w.text_bytes(rec["text"]) + b"\x00"
    return None


def record_platform(rec):
    if "platformHex" in rec:
        return bytes.fromhex(rec["platformHex"])
    if rec.get("resourceId") is not None:
        return w.enc_int16(int(rec["resourceId"]))
    return None


def db_platform(db):
    if "platformHex" in db:
        return bytes.fromhex(db["platformHex"])
    if any(k in db for k in ("creator", "type", "flags")):
        return w.palm_db_platform(db.get("creator", 0), db.get("type", 0), db.get("flags", 0))
    return None


class ServerState:
    """What lasts across requests: counters, issued nonces, the record."""

    def __init__(self, scenario, record_path, verbose):
        self.scenario = scenario
        self.lock = threading.Lock()
        self.seq = 0
        self.exchanges = 0
        self.issued = set()
        self.record = open(record_path, "w", encoding="utf-8") if record_path else None
        self.verbose = verbose

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def next_exchange(self):
        with self.lock:
            self.exchanges += 1
            return self.exchanges

    def issue_nonce(self, nonce):
        if nonce != w.NULL_DIGEST:
            with self.lock:
                self.issued.add(nonce)

    def nonce_issued(self, nonce):
        with self.lock:
            return nonce in self.issued

    def write_record(self, entry):
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            if self.record:
                self.record.write(line + "\n")
                self.record.flush()
            if self.verbose:
                print("malserver: %s %s exchange=%s logon=%s reply=%s" % (
                    entry.get("kind"), entry.get("path"), entry.get("exchange"),
                    (entry.get("logon") or {}).get("result"),
                    (entry.get("reply") or {}).get("status")), file=sys.stderr, flush=True)


class Reply:
    """A reply under construction: byte segments with stalls and closes."""

    def __init__(self):
        self.segments = []  # bytes, ("stall", seconds) or ("close",)
        self.names = []

    def add(self, code, body, declared_length=None):
        self.segments.append(w.enc_command(code, body, declared_length))
        self.names.append(w.COMMANDS.get(code, str(code)))

    def raw(self, b):
        self.segments.append(bytes(b))

    def size(self):
        return sum(len(s) for s in self.segments if isinstance(s, bytes))


class Composer:
    """Turns reply settings into a reply."""

    def __init__(self, state):
        self.state = state

    def nonce_bytes(self, v):
        if v == "random":
            n = os.urandom(16)
        elif v == "zero":
            n = w.NULL_DIGEST
        else:
            n = bytes.fromhex(v)
            if len(n) != 16:
                raise ScenarioError("a nonce is 32 hex digits")
        self.state.issue_nonce(n)
        return n

    def serverconfig_body(self, sc):
        return w.body_serverconfig(
            sc.get("friendlyName"), sc.get("userUrl"), sc.get("description"),
            sc.get("serverUri"), sc.get("hashPassword", False),
            sc.get("serverConfigFlag", False), int(sc.get("connectTimeout", 0)),
            int(sc.get("writeTimeout", 0)), int(sc.get("readTimeout", 0)))

    def expansion_body(self, e):
        code = int(e.get("code", 0))
        if code == 0:
            if "serverType" in e:
                res = w.enc_cstring(e["serverType"])
            elif "resourceHex" in e or "hex" in e:
                res = bytes.fromhex(e.get("resourceHex", e.get("hex")))
            else:
                res = blob(e.get("text"))
            return w.body_expansion(0, w.inner_resource(int(e.get("resourceType", 0)), res))
        if code == 1:
            return w.body_expansion(1, w.inner_change_server_config(
                e.get("disable", False), int(e.get("changeMask", 0)), e.get("hostname"),
                int(e.get("port", 0)), e.get("username"), e.get("password"),
                e.get("secureConnection", False)))
        inner = e.get("innerHex", e.get("hex"))
        return w.body_expansion(code, bytes.fromhex(inner) if inner else None)

    def dbconfig_body(self, db):
        return w.body_databaseconfig(db.get("name", db.get("dbName")),
                                     int(db.get("sendRecordsMode", 0)),
                                     db.get("sendRecordPlatformData", False),
                                     db_platform(db))

    def record_body(self, rec, default_id):
        return w.body_record(int(rec.get("id", rec.get("recordId", default_id))),
                             int(rec.get("mod", rec.get("modification", 2))),
                             record_data(rec), record_platform(rec))

    def explicit(self, reply, c):
        name = str(c.get("cmd", "")).upper()
        if name == "RAW":
            reply.raw(bytes.fromhex(c.get("hex", "")))
            return
        if name == "STALL":
            reply.segments.append(("stall", float(c.get("seconds", 1))))
            return
        if name == "CLOSE":
            reply.segments.append(("close",))
            return
        if name == "COMMAND":
            reply.add(int(c["code"]), bytes.fromhex(c.get("hex", "")), c.get("length"))
            return
        if name not in w.CODES:
            raise ScenarioError("unknown command %r" % c.get("cmd"))
        code = w.CODES[name]
        if "hex" in c:
            body = bytes.fromhex(c["hex"])
        elif code in (0, 13, 14, 19):
            body = b""
        elif code == 1:
            body = self.expansion_body(c)
        elif code == 2:
            body = w.body_hello(c.get("username"), bytes.fromhex(c.get("digest", "00" * 16)),
                                bytes.fromhex(c.get("nonce", "00" * 16)),
                                int(c.get("availableBytes", 0)), blob(c.get("cookie")),
                                c.get("serverUid", 0))
        elif code == 3:
            body = (w.enc_string(c.get("osName")) + w.enc_string(c.get("osVersion")) +
                    w.enc_ci(int(c.get("colorDepth", 0))) + w.enc_ci(int(c.get("screenWidth", 0))) +
                    w.enc_ci(int(c.get("screenHeight", 0))) + w.enc_string(c.get("serialNumber")) +
                    w.enc_string(c.get("language")) + w.enc_string(c.get("charSet")) +
                    w.enc_block(blob(c.get("platform"))))
        elif code == 4:
            body = w.body_senddeviceinfo(c.get("send", True))
        elif code == 5:
            body = self.dbconfig_body(c)
        elif code == 6:
            body = self.serverconfig_body(c)
        elif code == 7:
            body = w.body_cookie(blob(c.get("cookie", c.get("text"))))
        elif code == 8:
            body = w.body_nonce(self.nonce_bytes(c.get("nonce", "random")))
        elif code == 9:
            body = w.body_task(c.get("name", c.get("taskName")), c.get("bufferable", True))
        elif code == 10:
            body = w.body_item(int(c.get("currentItem", 0)), int(c.get("totalItems", 0)),
                               c.get("itemName"))
        elif code in (11, 12, 17):
            body = w.body_dbname(c.get("name", c.get("dbName")))
        elif code == 15:
            body = w.body_goodbye(int(c.get("status", 0)), int(c.get("errorCode", 0)),
                                  c.get("message"))
        elif code == 16:
            body = self.record_body(c, 0)
        elif code == 18:
            body = w.body_newids(c.get("ids"))
        elif code == 20:
            body = w.enc_block(blob({"hex": c["dataHex"]} if "dataHex" in c else c.get("text")))
        else:
            body = b""
        reply.add(code, body, c.get("length"))

    def compose(self, s, goodbye_status=None):
        """The MAL reply for settings s. goodbye_status, when given,
        replaces the GOODBYE status (the sync-again rule)."""
        reply = Reply()
        if "garbageHex" in s:
            reply.raw(bytes.fromhex(s["garbageHex"]))
            return reply
        sh = s.get("streamHeader") or {}
        reply.raw(w.stream_header(int(sh.get("magic", w.MAGIC)), int(sh.get("major", 1)),
                                  int(sh.get("minor", 0))))
        if s.get("serverConfig") is not None:
            reply.add(6, self.serverconfig_body(s["serverConfig"]))
        if s.get("sendDeviceInfo") is not None:
            reply.add(4, w.body_senddeviceinfo(s["sendDeviceInfo"]))
        if s.get("nonce") is not None:
            reply.add(8, w.body_nonce(self.nonce_bytes(s["nonce"])))
        if s.get("cookie") is not None:
            reply.add(7, w.body_cookie(blob(s["cookie"])))
        for e in s.get("expansions") or []:
            reply.add(1, self.expansion_body(e))
        for t in s.get("tasks") or []:
            reply.add(9, w.body_task(t.get("name"), t.get("bufferable", True)))
            items = t.get("items") or []
            for i, name in enumerate(items):
                reply.add(10, w.body_item(i + 1, len(items), name))
        dbs = s.get("databases") or []
        for db in dbs:
            if db.get("configure", True):
                reply.add(5, self.dbconfig_body(db))
        for name in s.get("deleteDatabases") or []:
            reply.add(11, w.body_dbname(name))
        for db in dbs:
            self.database(reply, db)
        for c in s.get("commands") or []:
            self.explicit(reply, c)
        gb = s.get("goodbye", {})
        if gb is not None:
            status = int(gb.get("status", 0)) if goodbye_status is None else goodbye_status
            reply.add(15, w.body_goodbye(status, int(gb.get("errorCode", 0)), gb.get("message")))
        if s.get("end", True):
            reply.add(0, b"")
        return reply

    def database(self, reply, db):
        records = list(db.get("records") or [])
        gen = db.get("generate")
        opened = db.get("open", bool(records or gen or db.get("clearMods") or db.get("task")))
        if not opened:
            return
        name = db.get("name", db.get("dbName"))
        if db.get("task"):
            reply.add(9, w.body_task(db["task"].get("name"), db["task"].get("bufferable", True)))
        reply.add(12, w.body_dbname(name))
        if db.get("clearMods"):
            reply.add(14, b"")
        total = len(records) + (int(gen.get("count", 0)) if gen else 0)
        items = db.get("items", False)
        n = 0
        for rec in records:
            n += 1
            if items:
                reply.add(10, w.body_item(n, total, rec.get("name", "Record %d" % n)))
            reply.add(16, self.record_body(rec, n))
        if gen:
            size = int(gen.get("size", 64))
            mod = int(gen.get("mod", 2))
            first = int(gen.get("firstId", 1))
            pattern = (b"Corvane generated record content. " * (size // 34 + 2))
            for i in range(int(gen.get("count", 0))):
                n += 1
                if items:
                    reply.add(10, w.body_item(n, total, "Record %d" % n))
                reply.add(16, w.body_record(first + i, mod, pattern[i % 34:i % 34 + size], None))
        reply.add(13, b"")


def subscription_default(payload):
    if payload is None:
        msg = "No file received"
    else:
        text = payload.rstrip(b"\x00")
        if text.startswith(b"<?xml") and b"<sub>" in text:
            msg = "Subs file submitted successfully"
        else:
            msg = "File submitted successfully"
    return {"goodbye": {"status": 0, "errorCode": 0, "message": msg}}


# Documents handed out over HTTP GET: the server's own auto-configuration
# document and a sample subscription, with the MIME types the desktop's file
# association knows them by.
SERVER_DOCUMENT_PATH = "/corvane.crv"
SUBSCRIPTION_PATHS = ("/sample.sub", "/sample.subs")
SERVER_DOCUMENT_TYPE = "application/x-corvane-server"
SUBSCRIPTION_TYPE = "application/x-corvane-subscription"
SAMPLE_SUBSCRIPTION = "<channel name=\"CorvaneNews\" frequency=\"daily\"/>"


def server_document(sc, host, port):
    """The auto-configuration document describing this server."""
    doc = sc.get("document") or {}
    auth = sc.get("auth") or {}
    attrs = [("friendlyName", doc.get("friendlyName", sc.get("name") or "Corvane Reference Server")),
             ("hostname", doc.get("hostname", host)),
             ("port", str(doc.get("port", port))),
             ("username", doc.get("username", auth.get("username", "demo")))]
    password = doc.get("password", auth.get("password"))
    if password:
        attrs.append(("password", password))
    hashed = doc.get("hashPassword", auth.get("mode") in ("hashed", "either"))
    attrs.append(("hashPassword", "TRUE" if hashed else "FALSE"))
    for key, default in (("description", "Demo content of the reference MAL server"),
                         ("userUrl", None), ("serverUri", None),
                         ("confirmationcaption", "Corvane Reference Server"),
                         ("confirmation", "Welcome! The next HotSync brings the demo news, "
                                          "weather and notes to your handheld.")):
        value = doc.get(key, default)
        if value:
            attrs.append((key, value))
    body = "".join(" %s=%s" % (k, saxutils.quoteattr(str(v))) for k, v in attrs)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<MALServer%s/>\n' % body).encode("utf-8")


def decode_subscription(payload):
    """What a submission carried: the payload as text, whether it was
    terminated by one zero byte, and the text inside the envelope."""
    if payload is None:
        return None
    terminated = payload.endswith(b"\x00")
    text = payload[:-1] if terminated else payload
    info = {"length": len(payload), "terminated": terminated,
            "text": text.decode("latin-1"), "envelope": False, "content": None}
    head = b'<?xml version="1.0" encoding="UTF-8" ?><!DOCTYPE zezozer_subs_file [ <!ELEMENT sub (#PCDATA)>]><sub>'
    if text.startswith(head) and text.endswith(b"</sub>"):
        info["envelope"] = True
        info["content"] = text[len(head):-len(b"</sub>")].decode("latin-1")
    return info


class Handler(socketserver.StreamRequestHandler):
    timeout = 30
    max_header = 65536

    def setup(self):
        # HTTPS: the handshake runs on the connection's own thread, so a
        # client that stalls in it holds up no other connection.
        self.tls_failed = False
        context = getattr(self.server, "tls_context", None)
        if context is not None:
            self.request.settimeout(self.timeout)
            try:
                self.request = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.tls_failed = True
                if self.server.state.verbose:
                    print("malserver: TLS handshake failed: %s" % e, file=sys.stderr, flush=True)
            self.connection = self.request
        super().setup()

    def read_request(self):
        """Request line, headers and body; None when the peer went away."""
        lines = []
        total = 0
        while True:
            line = self.rfile.readline(self.max_header + 1)
            if not line:
                return None
            total += len(line)
            if total > self.max_header:
                raise ValueError(431)
            if line in (b"\r\n", b"\n"):
                break
            lines.append(line.rstrip(b"\r\n").decode("latin-1"))
        if not lines:
            raise ValueError(400)
        parts = lines[0].split()
        if len(parts) != 3:
            raise ValueError(400)
        method, target, version = parts
        headers = {}
        for h in lines[1:]:
            if ":" not in h:
                raise ValueError(400)
            k, v = h.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        body = b""
        if method == "POST":
            if "content-length" not in headers:
                raise ValueError(411)
            try:
                n = int(headers["content-length"])
            except ValueError:
                raise ValueError(400)
            if n < 0:
                raise ValueError(400)
            if n > self.server.max_body:
                raise ValueError(413)
            if headers.get("expect", "").lower() == "100-continue":
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.flush()
            body = self.rfile.read(n)
            if len(body) != n:
                return None
        return method, target, version, headers, body

    def send_status(self, status, reason, body=b"", extra=None):
        head = "HTTP/1.0 %d %s\r\n" % (status, reason)
        for k, v in (extra or {}).items():
            head += "%s: %s\r\n" % (k, v)
        head += "Content-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        self.wfile.write(head.encode("latin-1") + body)
        self.wfile.flush()

    def handle(self):
        state = self.server.state
        if self.tls_failed:
            return
        try:
            req = self.read_request()
        except ValueError as e:
            code = e.args[0] if e.args and isinstance(e.args[0], int) else 400
            reasons = {400: "Bad Request", 411: "Length Required", 413: "Payload Too Large",
                       431: "Request Header Fields Too Large"}
            state.write_record({"seq": state.next_seq(), "time": time.time(), "kind": "other",
                                "error": "bad HTTP request", "reply": {"status": code}})
            self.send_status(code, reasons.get(code, "Bad Request"))
            return
        except (OSError, socket.timeout):
            return
        if req is None:
            return
        method, target, version, headers, body = req
        try:
            self.serve(method, target, headers, body)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass

    def serve(self, method, target, headers, body):
        state = self.server.state
        sc = state.scenario
        path = target
        if path.startswith("http://") or path.startswith("https://"):
            rest = path.split("://", 1)[1]
            path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        path = path.split("?", 1)[0]
        entry = {"seq": state.next_seq(), "time": round(time.time(), 3), "method": method,
                 "target": target, "path": path, "kind": "other", "exchange": None,
                 "headers": {k: ("<assigned>" if k in ("authorization", "proxy-authorization") else v)
                             for k, v in headers.items()},
                 "httpAuth": None, "bodyLength": len(body)}
        sync_paths = {"/sync"}
        for uri in (sc.get("serverUri"), (sc.get("serverConfig") or {}).get("serverUri")):
            if uri:
                sync_paths.add(uri)
        if method == "GET" and (path == SERVER_DOCUMENT_PATH or path in SUBSCRIPTION_PATHS):
            self.serve_document(entry, path, headers)
            return
        if method != "POST" or (path not in sync_paths and path != "/sync/sub"):
            status, reason = (405, "Method Not Allowed") if method != "POST" else (404, "Not Found")
            entry["reply"] = {"status": status}
            state.write_record(entry)
            self.send_status(status, reason)
            return

        ha = sc.get("httpAuth")
        if ha:
            given = headers.get("authorization")
            want = "Basic " + base64.b64encode(w.text_bytes("%s:%s" % (
                ha.get("username", ""), ha.get("password", "")))).decode("ascii")
            entry["httpAuth"] = "absent" if given is None else ("ok" if given == want else "wrong")
            if entry["httpAuth"] != "ok":
                entry["reply"] = {"status": 401}
                state.write_record(entry)
                self.send_status(401, "Unauthorized", b"Authorization required\n",
                                 {"WWW-Authenticate": 'Basic realm="MAL"'})
                return

        header, commands, error = w.decode_stream(body)
        entry["stream"] = header
        entry["decodeError"] = error
        hello = next((c for c in commands if c["code"] == 2), None)
        # A body that ends early stops decoding before these fields exist;
        # such a stream is answered with 400 below.
        digest = hello.get("_digest") if hello else None
        xml = next((c for c in commands if c["code"] == 20), None)
        payload = xml.get("_data") if xml else None
        xml_body = xml.get("_body") if xml else None
        for c in commands:
            c.pop("_digest", None)
            c.pop("_data", None)
            c.pop("_body", None)
        entry["commands"] = commands
        if hello is None:
            entry["bodyHex"] = body.hex() if len(body) <= 65536 else None
        if error is not None:
            entry["reply"] = {"status": 400}
            state.write_record(entry)
            self.send_status(400, "Bad Request", ("MAL stream: %s\n" % error).encode("latin-1"))
            return

        if path == "/sync/sub":
            kind = "subscription"
            entry["subscription"] = decode_subscription(payload)
            if entry["subscription"] is not None:
                entry["subscription"]["bodyHex"] = xml_body.hex() if xml_body is not None else None
                hello_nonce = (hello or {}).get("nonce")
                entry["subscription"]["nonceIsPayloadDigest"] = (
                    hello_nonce == hashlib.md5(payload).hexdigest())
            settings = sc.get("subscription") or subscription_default(payload)
        elif commands and commands[0]["code"] == 19:
            kind = "ping"
            settings = sc.get("ping") or {"goodbye": None}
        else:
            kind = "sync"
            entry["exchange"] = state.next_exchange()
            settings = {k: v for k, v in sc.items() if k in REPLY_KEYS}
            ex = sc.get("exchanges") or []
            if entry["exchange"] <= len(ex):
                settings.update(ex[entry["exchange"] - 1])
        entry["kind"] = kind

        composer = Composer(state)
        goodbye_status = None
        if kind == "sync" and entry["exchange"] <= int(sc.get("syncAgain", 0)):
            goodbye_status = 1
        logon = self.check_logon(sc.get("auth") or {}, hello, digest, payload, kind)
        entry["logon"] = logon
        if logon["result"] == "challenge":
            auth = sc["auth"]
            hashed = auth.get("mode") in ("hashed", "either")
            settings = {"serverConfig": settings.get("serverConfig"),
                        "nonce": "random" if hashed else "zero",
                        "goodbye": {"status": 1, "message": auth.get("challengeMessage")}}
            goodbye_status = None
        elif logon["result"] == "rejected":
            fail = dict({"status": 0, "errorCode": 1, "message": "Invalid user name or password."},
                        **(sc["auth"].get("failure") or {}))
            settings = {"goodbye": fail}
            goodbye_status = None

        http = settings.get("http") or {}
        status = int(http.get("status", 200))
        if settings.get("closeWithoutReply"):
            entry["reply"] = {"status": None, "closed": True}
            state.write_record(entry)
            return
        if status != 200:
            entry["reply"] = {"status": status}
            state.write_record(entry)
            if settings.get("stallBeforeReply"):
                time.sleep(float(settings["stallBeforeReply"]))
            self.send_status(status, http.get("reason", "Error"),
                             w.text_bytes(http.get("body", "")), http.get("headers"))
            return

        reply = composer.compose(settings, goodbye_status)
        cut = settings.get("closeAfterBytes")
        entry["reply"] = {"status": 200, "bytes": reply.size(), "commands": reply.names}
        if cut is not None:
            entry["reply"]["closeAfterBytes"] = int(cut)
        state.write_record(entry)
        if settings.get("stallBeforeReply"):
            time.sleep(float(settings["stallBeforeReply"]))
        self.send_reply(http, reply, None if cut is None else int(cut))

    def serve_document(self, entry, path, headers):
        sc = self.server.state.scenario
        if path == SERVER_DOCUMENT_PATH:
            host = (headers.get("host") or "").rsplit(":", 1)[0].strip("[]") or self.server.server_address[0]
            body, ctype = server_document(sc, host, self.server.server_address[1]), SERVER_DOCUMENT_TYPE
        else:
            text = (sc.get("document") or {}).get("subscription", SAMPLE_SUBSCRIPTION)
            body, ctype = text.encode("utf-8"), SUBSCRIPTION_TYPE
        entry["kind"] = "document"
        entry["reply"] = {"status": 200, "contentType": ctype, "bytes": len(body)}
        self.server.state.write_record(entry)
        name = path.rsplit("/", 1)[1]
        head = ("HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                "Content-Disposition: attachment; filename=\"%s\"\r\nConnection: close\r\n\r\n"
                % (ctype, len(body), name))
        self.wfile.write(head.encode("latin-1") + body)
        self.wfile.flush()

    def check_logon(self, auth, hello, digest, payload, kind):
        mode = auth.get("mode", "none")
        res = {"result": "unchecked"}
        if hello is None:
            if kind != "ping" and mode != "none":
                res["result"] = "rejected"
            return res
        res["username"] = hello.get("username")
        res["digest"] = hello.get("digest")
        res["nonce"] = hello.get("nonce")
        if mode == "none":
            return res
        if digest == w.NULL_DIGEST:
            # A client that does not know yet how this server takes passwords.
            res["result"] = "challenge"
            return res
        user_ok = (hello.get("username") or "") == (auth.get("username") or "")
        password = auth.get("password") or ""
        if mode in ("clear", "either") and user_ok and digest == w.clear_password_field(password):
            res["result"] = "clear"
            return res
        if mode in ("hashed", "either"):
            nonce = bytes.fromhex(hello["nonce"]) if hello.get("nonce") else w.NULL_DIGEST
            known = (not auth.get("requireIssuedNonce", True) or
                     self.server.state.nonce_issued(nonce) or
                     (kind == "subscription" and payload is not None and
                      nonce == hashlib.md5(payload).digest()))
            if digest == w.NULL_DIGEST or nonce == w.NULL_DIGEST or not known:
                res["result"] = "challenge"
                return res
            if user_ok and digest == w.hashed_password_field(hello.get("username"), password, nonce):
                res["result"] = "hashed"
                return res
        res["result"] = "rejected"
        return res

    def send_reply(self, http, reply, cut):
        closing = cut is not None or any(isinstance(s, tuple) and s[0] == "close"
                                         for s in reply.segments)
        head = "HTTP/1.0 200 %s\r\nContent-Type: application/x-mal-server-data\r\n" % http.get(
            "reason", "OK")
        for k, v in (http.get("headers") or {}).items():
            head += "%s: %s\r\n" % (k, v)
        if not closing:
            head += "Content-Length: %d\r\n" % reply.size()
        head += "Connection: close\r\n\r\n"
        self.wfile.write(head.encode("latin-1"))
        sent = 0
        for seg in reply.segments:
            if isinstance(seg, tuple):
                if seg[0] == "stall":
                    self.wfile.flush()
                    time.sleep(seg[1])
                    continue
                break  # close
            if cut is not None and sent + len(seg) >= cut:
                self.wfile.write(seg[:cut - sent])
                break
            self.wfile.write(seg)
            sent += len(seg)
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass


# The signals that stop the server.
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def process_request(self, request, client_address):
        # Handler threads start with the stop signals blocked (a thread
        # inherits its creator's mask), so the kernel hands them to the main
        # thread, whose poll they interrupt. Taken by a handler thread, a
        # signal may never reach its Python handler and the server would
        # ignore SIGTERM.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            super().process_request(request, client_address)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)


def bind(host, port, port_range):
    if port_range:
        lo, hi = port_range
        ports = list(range(lo, hi + 1))
        start = random.randrange(len(ports))
        for p in ports[start:] + ports[:start]:
            try:
                return Server((host, p), Handler)
            except OSError:
                continue
        raise OSError("no free port in %d-%d" % (lo, hi))
    return Server((host, port), Handler)


def load_scenario(args):
    if args.scenario_json is not None:
        sc = json.loads(args.scenario_json)
    elif args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            sc = json.load(f)
    else:
        sc = {}
    if not isinstance(sc, dict):
        raise ScenarioError("a scenario is a JSON object")
    # Compose every reply once so that a mistake shows at start, not mid-test.
    probe = Composer(ServerState({}, None, False))
    replies = [{k: v for k, v in sc.items() if k in REPLY_KEYS}]
    for ex in sc.get("exchanges") or []:
        replies.append(dict(replies[0], **ex))
    for k in ("ping", "subscription"):
        if sc.get(k):
            replies.append(sc[k])
    for r in replies:
        try:
            probe.compose(r)
        except (KeyError, ValueError, TypeError, AttributeError) as e:
            raise ScenarioError("bad reply in scenario: %s" % e)
    return sc


def parse_range(text):
    try:
        lo, hi = (int(x) for x in text.split("-", 1))
    except ValueError:
        raise argparse.ArgumentTypeError("expected LOW-HIGH, for example 22000-23999")
    if not 0 < lo <= hi <= 65535:
        raise argparse.ArgumentTypeError("bad port range")
    return lo, hi


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="malserver",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Reference MAL server. Listens on HOST (127.0.0.1) and prints one first "
                    "line \"LISTEN <host> <port>\" on standard output once it accepts "
                    "connections. Answers MAL requests (HTTP POST) on \"/sync\" and "
                    "\"/sync/sub\" with the replies of a JSON scenario. Runs until "
                    "interrupted (SIGINT or SIGTERM). Note: a server record holds ports up "
                    "to 32767 only; the default ephemeral port is usually above that, so "
                    "give --port or --port-range for a client that keeps the port in a "
                    "server record.",
        epilog=SCENARIO_HELP)
    ap.add_argument("--scenario", metavar="FILE", help="JSON scenario file (default: empty scenario)")
    ap.add_argument("--scenario-json", metavar="TEXT", help="the scenario given inline as JSON text")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (default 0: ephemeral)")
    ap.add_argument("--port-range", type=parse_range, metavar="LOW-HIGH",
                    help="listen on a free port of this range (tried from a random start)")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--record", metavar="FILE", help="write one JSON line per request received")
    ap.add_argument("--max-body", type=int, default=64 << 20, metavar="BYTES",
                    help="largest request body accepted (default 64 MiB)")
    ap.add_argument("--verbose", action="store_true", help="one line per request on standard error")
    ap.add_argument("--tls-cert", metavar="FILE",
                    help="serve HTTPS: the server's certificate chain (PEM), leaf first")
    ap.add_argument("--tls-key", metavar="FILE",
                    help="the private key (PEM) of --tls-cert (default: in the certificate file)")
    args = ap.parse_args(argv)
    if args.tls_key and not args.tls_cert:
        print("malserver: --tls-key needs --tls-cert", file=sys.stderr)
        return 2
    tls_context = None
    if args.tls_cert:
        try:
            tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
            tls_context.load_cert_chain(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as e:
            print("malserver: cannot use the TLS certificate or key: %s" % e, file=sys.stderr)
            return 2

    try:
        scenario = load_scenario(args)
    except (OSError, ValueError, ScenarioError) as e:
        print("malserver: %s" % e, file=sys.stderr)
        return 2
    try:
        server = bind(args.host, args.port, args.port_range)
    except OSError as e:
        print("malserver: cannot listen: %s" % e, file=sys.stderr)
        return 1
    server.state = ServerState(scenario, args.record, args.verbose)
    server.max_body = args.max_body
    server.tls_context = tls_context

    def stop(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)

    host, port = server.server_address[:2]
    print("LISTEN %s %d" % (host, port), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()
        if server.state.record:
            server.state.record.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
