"""MAL byte encoding for the reference server.

The MAL stream is a four-byte header (magic 0xDA7E, major, minor) followed by
commands: a compact-integer code, a compact-integer body length, the body.
This module encodes the commands a server sends, decodes the commands a
client sends (and, for tests, the server's own), and never reads outside a
command's declared body: every decode works on a bounded view and raises
DecodeError when a field would need bytes the body does not hold.

Integers are big-endian. The compact integer is the value itself up to 253,
0xFE and an Int16 up to 65535, else 0xFF and an Int32. Counted strings are a
compact length and the bytes (empty and absent are the same: length 0).
Texts are 8-bit; they map to Python strings through ISO-8859-1 so that every
byte survives the round trip.
"""

import hashlib

MAGIC = 0xDA7E
TEXT_ENCODING = "latin-1"

COMMANDS = {
    0: "AG_END_CMD",
    1: "AG_EXPANSION_CMD",
    2: "AG_HELLO_CMD",
    3: "AG_DEVICEINFO_CMD",
    4: "AG_SENDDEVICEINFO_CMD",
    5: "AG_DATABASECONFIG_CMD",
    6: "AG_SERVERCONFIG_CMD",
    7: "AG_COOKIE_CMD",
    8: "AG_NONCE_CMD",
    9: "AG_TASK_CMD",
    10: "AG_ITEM_CMD",
    11: "AG_DELETEDATABASE_CMD",
    12: "AG_OPENDATABASE_CMD",
    13: "AG_CLOSEDATABASE_CMD",
    14: "AG_CLEARMODS_CMD",
    15: "AG_GOODBYE_CMD",
    16: "AG_RECORD_CMD",
    17: "AG_UNKNOWNDATABASE_CMD",
    18: "AG_NEWIDS_CMD",
    19: "AG_PING_CMD",
    20: "AG_XMLDATA_CMD",
}
# Short names used in scenario files: "RECORD" for AG_RECORD_CMD.
CODES = {name[3:-4]: code for code, name in COMMANDS.items()}

NULL_DIGEST = bytes(16)


class DecodeError(Exception):
    """A field needs bytes beyond the data it is read from."""


# ---------------------------------------------------------------- encoding

def text_bytes(s):
    if s is None:
        return b""
    if isinstance(s, (bytes, bytearray)):
        return bytes(s)
    return str(s).encode(TEXT_ENCODING, errors="replace")


def enc_int8(v):
    return bytes([v & 0xFF])


def enc_int16(v):
    return (v & 0xFFFF).to_bytes(2, "big")


def enc_int32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "big")


def enc_bool(v):
    return b"\x01" if v else b"\x00"


def enc_ci(v):
    v &= 0xFFFFFFFF
    if v <= 253:
        return bytes([v])
    if v <= 0xFFFF:
        return b"\xfe" + v.to_bytes(2, "big")
    return b"\xff" + v.to_bytes(4, "big")


def enc_string(s):
    b = text_bytes(s)
    return enc_ci(len(b)) + b


def enc_block(b):
    b = bytes(b or b"")
    return enc_ci(len(b)) + b


def enc_cstring(s):
    return text_bytes(s) + b"\x00"


def enc_command(code, body=b"", declared_length=None):
    """One command. declared_length, when given, is written instead of the
    true length; the body is cut or zero-padded to it so that the stream
    stays framed (used to send bodies shorter than their fields need)."""
    body = bytes(body)
    if declared_length is not None:
        n = int(declared_length)
        body = body[:n] if n <= len(body) else body + bytes(n - len(body))
    return enc_ci(code) + enc_ci(len(body)) + body


def stream_header(magic=MAGIC, major=1, minor=0):
    return enc_int16(magic) + enc_int8(major) + enc_int8(minor)


def fourcc(v):
    """A Palm four-letter code ("DATA") or a number, as an integer."""
    if isinstance(v, str):
        b = v.encode(TEXT_ENCODING)
        if len(b) != 4:
            raise ValueError("four-letter code expected: %r" % v)
        return int.from_bytes(b, "big")
    return int(v or 0)


def palm_db_platform(creator, dbtype, flags):
    return enc_ci(fourcc(creator)) + enc_ci(fourcc(dbtype)) + enc_ci(int(flags or 0))


# Server command bodies, field by field.

def body_expansion(code, inner):
    return enc_ci(code) + enc_block(inner)


def inner_resource(resource_type, data):
    return enc_ci(resource_type) + enc_block(data)


def inner_change_server_config(disable, mask, hostname, port, username,
                               password, secure):
    return (enc_bool(disable) + enc_ci(mask) + enc_string(hostname) +
            enc_ci(int(port or 0) & 0xFFFF) + enc_string(username) +
            enc_block(text_bytes(password)) + enc_bool(secure))


def body_senddeviceinfo(send):
    return enc_bool(send)


def body_databaseconfig(name, mode, send_platform, platform):
    return (enc_string(name) + enc_ci(mode) + enc_bool(send_platform) +
            enc_block(platform))


def body_serverconfig(friendly, user_url, description, uri, hash_password,
                      config_flag, connect, write, read):
    flags = (1 if hash_password else 0) | (2 if config_flag else 0)
    return (enc_string(friendly) + enc_string(user_url) +
            enc_string(description) + enc_string(uri) + enc_int8(flags) +
            enc_ci(connect) + enc_ci(write) + enc_ci(read))


def body_cookie(data):
    return enc_block(data)


def body_nonce(nonce):
    nonce = bytes(nonce)
    if len(nonce) != 16:
        raise ValueError("a nonce is 16 bytes")
    return nonce


def body_task(name, bufferable):
    return enc_string(name) + enc_bool(bufferable)


def body_item(current, total, name):
    return enc_ci(current) + enc_ci(total) + enc_string(name)


def body_dbname(name):
    return enc_string(name)


def body_goodbye(status, error_code, message):
    return enc_ci(status) + enc_ci(error_code) + enc_string(message)


def body_record(record_id, modification, data, platform):
    return (enc_int32(record_id) + enc_ci(modification) + enc_block(data) +
            enc_block(platform))


# Client command bodies (for tests that play the client).

def hello_digest_field(d):
    d = bytes(d or NULL_DIGEST)
    return b"\x00" if d == NULL_DIGEST else b"\x10" + d


def body_hello(username, digest, nonce, available, cookie, uid=None):
    b = (enc_string(username) + hello_digest_field(digest) +
         hello_digest_field(nonce) + enc_ci(available) + enc_block(cookie))
    if uid is not None:
        b += enc_ci(uid)
    return b


def body_newids(ids):
    ids = list(ids or [])
    return enc_ci(len(ids)) + b"".join(enc_int32(i) for i in ids)


# ---------------------------------------------------------------- decoding

class Reader:
    """Reads fields from data[start:end]; never beyond end."""

    def __init__(self, data, start=0, end=None):
        self.data = data
        self.pos = start
        self.end = len(data) if end is None else end

    def remaining(self):
        return self.end - self.pos

    def take(self, n):
        if n < 0 or self.pos + n > self.end:
            raise DecodeError("field needs %d bytes, %d left" % (n, self.end - self.pos))
        b = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return b

    def int8(self):
        return self.take(1)[0]

    def int16(self):
        return int.from_bytes(self.take(2), "big")

    def int32(self):
        return int.from_bytes(self.take(4), "big", signed=True)

    def ci(self):
        b = self.int8()
        if b < 254:
            return b
        if b == 254:
            return self.int16()
        return int.from_bytes(self.take(4), "big")

    def boolean(self):
        b = self.int8()
        if b == 255:
            raise DecodeError("Boolean byte 255")
        return 1 <= b <= 127

    def string(self):
        n = self.ci()
        return None if n == 0 else self.take(n).decode(TEXT_ENCODING)

    def block(self):
        n = self.ci()
        return None if n == 0 else self.take(n)

    def digest_field(self):
        # A non-zero length is followed by 16 bytes, whatever it says.
        n = self.ci()
        return NULL_DIGEST if n == 0 else self.take(16)

    def cstring(self):
        try:
            i = self.data.index(0, self.pos, self.end)
        except ValueError:
            raise DecodeError("terminated string without NUL")
        s = bytes(self.data[self.pos:i]).decode(TEXT_ENCODING)
        self.pos = i + 1
        return s or None


def hexstr(b):
    return None if b is None else bytes(b).hex()


def printable_text(b):
    """The bytes as text when they look like text (one trailing NUL
    allowed), else None."""
    if not b:
        return None
    if b.endswith(b"\x00"):
        b = b[:-1]
    if any((c < 32 and c not in (9, 10, 13)) or c == 127 for c in b):
        return None
    return b.decode(TEXT_ENCODING)


def decode_body(code, r, redact=True):
    """Decodes one command body into a dict of its fields. The HELLO digest
    field is never returned as bytes when redact is set: it can hold the
    clear password."""
    f = {}
    if code in (0, 13, 14, 19):
        pass
    elif code == 1:
        f["expansionCode"] = r.ci()
        inner = r.block()
        f["innerHex"] = hexstr(inner)
        if inner is not None and f["expansionCode"] in (0, 1):
            ir = Reader(inner)
            if f["expansionCode"] == 0:
                f["resourceType"] = ir.ci()
                res = ir.block()
                f["resourceHex"] = hexstr(res)
                if f["resourceType"] == 0 and res is not None:
                    f["serverType"] = Reader(res).cstring()
            else:
                f["disable"] = ir.boolean()
                f["changeMask"] = ir.ci()
                f["hostname"] = ir.string()
                f["port"] = ir.ci() & 0xFFFF
                f["username"] = ir.string()
                pw = ir.block()
                f["password"] = "<assigned>" if (redact and pw) else hexstr(pw)
                f["secureConnection"] = ir.boolean()
    elif code == 2:
        f["username"] = r.string()
        digest = r.digest_field()
        f["digest"] = "null" if digest == NULL_DIGEST else ("<assigned>" if redact else digest.hex())
        f["_digest"] = digest
        nonce = r.digest_field()
        f["nonce"] = None if nonce == NULL_DIGEST else nonce.hex()
        f["availableBytes"] = r.ci()
        f["cookieHex"] = hexstr(r.block())
        # HELLO2 carries the server uid; the older HELLO ends here.
        f["serverUid"] = r.ci() if r.remaining() > 0 else None
    elif code == 3:
        f["osName"] = r.string()
        f["osVersion"] = r.string()
        f["colorDepth"] = r.ci()
        f["screenWidth"] = r.ci()
        f["screenHeight"] = r.ci()
        f["serialNumber"] = r.string()
        f["language"] = r.string()
        f["charSet"] = r.string()
        f["platformHex"] = hexstr(r.block())
    elif code == 4:
        f["send"] = r.boolean()
    elif code == 5:
        f["dbName"] = r.string()
        f["sendRecordsMode"] = r.ci()
        f["sendRecordPlatformData"] = r.boolean()
        f["platformHex"] = hexstr(r.block())
    elif code == 6:
        for k in ("friendlyName", "userUrl", "description", "serverUri"):
            f[k] = r.string()
        flags = r.int8()
        f["hashPassword"] = bool(flags & 1)
        f["serverConfigFlag"] = bool(flags & 2)
        f["connectTimeout"] = r.ci()
        f["writeTimeout"] = r.ci()
        f["readTimeout"] = r.ci()
    elif code == 7:
        f["cookieHex"] = hexstr(r.block())
    elif code == 8:
        f["nonce"] = r.take(16).hex()
    elif code == 9:
        f["taskName"] = r.string()
        f["bufferable"] = r.boolean()
    elif code == 10:
        f["currentItem"] = r.ci()
        f["totalItems"] = r.ci()
        f["itemName"] = r.string()
    elif code in (11, 12, 17):
        f["dbName"] = r.string()
    elif code == 15:
        f["goodbyeStatus"] = r.ci()
        f["goodbyeErrorCode"] = r.ci()
        f["goodbyeMessage"] = r.string()
    elif code == 16:
        f["recordId"] = r.int32()
        f["modification"] = r.ci()
        data = r.block()
        f["dataHex"] = hexstr(data)
        f["text"] = printable_text(data)
        f["platformHex"] = hexstr(r.block())
    elif code == 18:
        n = r.ci()
        if n * 4 > r.remaining():
            raise DecodeError("NEWIDS announces %d values" % n)
        f["ids"] = [r.int32() for _ in range(n)]
    elif code == 20:
        data = r.block()
        f["length"] = 0 if data is None else len(data)
        f["payload"] = printable_text(data) if data else None
        f["_data"] = data
    else:
        f["bodyHex"] = hexstr(r.take(r.remaining()))
    return f


def decode_stream(data, redact=True):
    """Decodes a whole MAL stream (header and commands).

    Returns (header, commands, error): header is a dict or None, commands a
    list of dicts with "code", "name", "length" and the fields, error a text
    or None. Decoding stops at END, at the end of the data or at the first
    error; bytes after END are reported as an error.
    """
    r = Reader(data)
    commands = []
    try:
        header = {"magic": r.int16(), "major": r.int8(), "minor": r.int8()}
    except DecodeError:
        return None, commands, "stream shorter than its header"
    if header["magic"] != MAGIC:
        return header, commands, "bad magic 0x%04X" % header["magic"]
    while True:
        if r.remaining() == 0:
            return header, commands, "stream ends without END"
        try:
            code = r.ci()
            length = r.ci()
        except DecodeError as e:
            return header, commands, "truncated command framing: %s" % e
        if length > r.remaining():
            return header, commands, "command %d declares %d bytes, %d left" % (
                code, length, r.remaining())
        start = r.pos
        body = Reader(data, start, start + length)
        cmd = {"code": code, "name": COMMANDS.get(code, "unknown"), "length": length}
        try:
            cmd.update(decode_body(code, body, redact))
        except DecodeError as e:
            cmd["error"] = str(e)
            commands.append(cmd)
            return header, commands, "command %d: %s" % (code, e)
        if body.remaining():
            cmd["trailingBytes"] = body.remaining()
        r.pos = start + length
        if code == 20:
            cmd["_body"] = bytes(data[start:start + length])
        commands.append(cmd)
        if code == 0:
            if r.remaining():
                return header, commands, "%d bytes after END" % r.remaining()
            return header, commands, None


# ---------------------------------------------------------------- log-on

def clear_password_field(password):
    """The 16-byte HELLO digest field a client fills from a clear password:
    its bytes (up to 16) zero-padded; no password gives 15 zeros and 0xFF."""
    b = text_bytes(password)
    if b"\x00" in b:
        b = b[:b.index(b"\x00")]
    if not b:
        return bytes(15) + b"\xff"
    b = b[:16]
    return b + bytes(16 - len(b))


def hashed_password_field(username, password, nonce):
    """MD5 of the username's characters, MD5(password) and the nonce."""
    pw_digest = hashlib.md5(text_bytes(password)).digest()
    return hashlib.md5(text_bytes(username) + pw_digest + bytes(nonce)).digest()
