#!/usr/bin/env python3
"""Scripted HTTP peer for the transport tests.

Binds 127.0.0.1 on the first free port of --range, prints "PORT <n>" on
stdout, and serves until its standard input closes (the test holds the
other end, so the server never outlives it) or it is terminated.

Every request is read whole (header and Content-Length body) and recorded
as one JSON line in --log. The reply is chosen by the request path:

  /sync             200 and a small MAL reply stream
  /status/<n>       the status line <n> and an empty header
  /auth             200 with "Authorization: Basic dXNlcjpzZWNyZXQ="
                    (user:secret), 401 otherwise
  /stall            reads the request, then answers nothing
  /stallbody        200 header and stream header, then nothing
  /drop             closes the connection after reading the request
  /dropmid          200 header, stream header, half a command, closes
  /badcode          200 header, stream header, command code 21
"""
import argparse
import json
import socket
import sys
import threading
import time

MAL_MAGIC = b"\xDA\x7E\x01\x00"
# A command of code 14 with a 3-byte body, then END (code 0, length 0).
MAL_REPLY = MAL_MAGIC + b"\x0E\x03abc" + b"\x00\x00"
OK_HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: application/x-mal-server-data\r\n\r\n"
EXPECTED_AUTH = "Basic dXNlcjpzZWNyZXQ="

log_lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or 0)
    body = rest
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return {
        "request_line": lines[0],
        "method": method,
        "target": target,
        "version": version,
        "header_lines": lines[1:],
        "headers": headers,
        "body_length": len(body),
        "body_hex": body[:64].hex(),
    }


def path_of(target):
    if target.startswith("http://"):
        slash = target.find("/", len("http://"))
        target = target[slash:] if slash >= 0 else "/"
    return target.split("?", 1)[0]


def serve(conn, log_path):
    with conn:
        req = read_request(conn)
        if req is None:
            return
        with log_lock, open(log_path, "a") as f:
            f.write(json.dumps(req) + "\n")
        path = path_of(req["target"])
        if path == "/sync":
            conn.sendall(OK_HEADER + MAL_REPLY)
        elif path.startswith("/status/"):
            code = path[len("/status/"):]
            conn.sendall(("HTTP/1.0 %s Scripted\r\n\r\n" % code).encode())
        elif path == "/auth":
            if req["headers"].get("authorization") == EXPECTED_AUTH:
                conn.sendall(OK_HEADER + MAL_REPLY)
            else:
                conn.sendall(b"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"mal\"\r\n\r\n")
        elif path == "/stall":
            time.sleep(30)
        elif path == "/stallbody":
            conn.sendall(OK_HEADER + MAL_MAGIC)
            time.sleep(30)
        elif path == "/drop":
            pass
        elif path == "/dropmid":
            conn.sendall(OK_HEADER + MAL_MAGIC + b"\x0E\x10abc")
        elif path == "/badcode":
            conn.sendall(OK_HEADER + MAL_MAGIC + b"\x15\x00")
        else:
            conn.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--range", nargs=2, type=int, default=[20000, 20499], metavar=("LOW", "HIGH"),
                    help="ports to try, inclusive (default 20000 20499)")
    ap.add_argument("--log", required=True, help="file receiving one JSON line per request")
    args = ap.parse_args()

    listener = None
    for port in range(args.range[0], args.range[1] + 1):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(16)
            listener = s
            break
        except OSError:
            s.close()
    if listener is None:
        print("NOPORT", flush=True)
        return 1
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        listener.close()
        import os
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return 0
        threading.Thread(target=serve, args=(conn, args.log), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
