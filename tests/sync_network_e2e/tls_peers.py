#!/usr/bin/env python3
"""Peers of the secure HotSync tests (standard library only).

  tls_peers.py relay PORT TO_PORT CAPTURE
      forwards every connection on 127.0.0.1:PORT to 127.0.0.1:TO_PORT and
      appends the bytes of both directions to the file CAPTURE
  tls_peers.py stall PORT
      accepts connections and never answers (a server stuck in the handshake)
  tls_peers.py http PORT
      a plain HTTP server: answers whatever arrives with "400 Bad Request"
  tls_peers.py close PORT
      reads the start of the client's first flight, then closes (a server
      that drops the connection in the middle of the handshake)

Each runs until its standard input closes or it is terminated.
"""
import socket
import sys
import threading


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s


def pump(src, dst, capture, lock):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            with lock:
                capture.write(data)
                capture.flush()
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(port, to_port, capture_path):
    s = listener(port)
    capture = open(capture_path, "ab")
    lock = threading.Lock()
    while True:
        client, _ = s.accept()
        try:
            server = socket.create_connection(("127.0.0.1", to_port))
        except OSError:
            client.close()
            continue
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=pump, args=(a, b, capture, lock), daemon=True).start()


def stall(port):
    s = listener(port)
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)


def http(port):
    s = listener(port)
    while True:
        c, _ = s.accept()
        try:
            c.settimeout(5)
            c.recv(4096)
            c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 11\r\n"
                      b"Connection: close\r\n\r\nBad Request")
        except OSError:
            pass
        c.close()


def close(port):
    s = listener(port)
    while True:
        c, _ = s.accept()
        try:
            c.settimeout(5)
            c.recv(64)
        except OSError:
            pass
        c.close()


def main(argv):
    mode = argv[1]
    port = int(argv[2])
    threading.Thread(target=lambda: (sys.stdin.read(), __import__("os")._exit(0)), daemon=True).start()
    if mode == "relay":
        relay(port, int(argv[3]), argv[4])
    elif mode == "stall":
        stall(port)
    elif mode == "http":
        http(port)
    elif mode == "close":
        close(port)
    else:
        print("tls_peers: unknown mode %s" % mode, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
