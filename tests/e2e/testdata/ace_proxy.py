#!/usr/bin/python3
"""A TLS CONNECT proxy for tests: relays one TCP connection per CONNECT request.

  ace_proxy.py ADDR PORT CERT KEY [EXTRA]

Prints "listening" once it accepts and "CONNECT <target>" per request. With EXTRA, that text
follows the 200 answer in the same write (a broken proxy).
"""
import select
import socket
import ssl
import sys
import threading


def relay(c, u):
    socks = [c, u]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 30)
            if not r:
                return
            for s in r:
                other = u if s is c else c
                while True:
                    d = s.recv(65536)
                    if not d:
                        return
                    other.sendall(d)
                    if not (s is c and c.pending()):
                        break
    except OSError:
        pass
    finally:
        c.close()
        u.close()


def serve(c, extra):
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(4096)
        if not d or len(head) > 65536:
            c.close()
            return
        head += d
    target = head.split(b"\r\n")[0].split(b" ")[1].decode()
    print("CONNECT " + target, flush=True)
    host, port = target.rsplit(":", 1)
    try:
        u = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
    except OSError:
        c.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
        c.close()
        return
    u.settimeout(None)
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + extra)
    rest = head.split(b"\r\n\r\n", 1)[1]
    if rest:
        u.sendall(rest)
    relay(c, u)


def main():
    addr, port, cert, key = sys.argv[1:5]
    extra = sys.argv[5].encode() if len(sys.argv) > 5 else b""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ls = socket.create_server((addr, int(port)))
    print("listening", flush=True)
    while True:
        raw, _ = ls.accept()
        try:
            raw.settimeout(10)
            c = ctx.wrap_socket(raw, server_side=True)
            c.settimeout(None)
        except OSError:
            raw.close()
            continue
        threading.Thread(target=serve, args=(c, extra), daemon=True).start()


if __name__ == "__main__":
    main()
