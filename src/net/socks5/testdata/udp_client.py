"""A SOCKS5 UDP ASSOCIATE client for the server's tests.

usage: udp_client.py PROXY_PORT ECHO_PORT

Prints one line per step; the test compares them.
"""
import socket
import struct
import sys
import time

proxy_port, echo_port = int(sys.argv[1]), int(sys.argv[2])

ctl = socket.create_connection(("127.0.0.1", proxy_port), timeout=5)
ctl.sendall(b"\x05\x01\x00")
assert ctl.recv(2) == b"\x05\x00"
ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
rep = b""
while len(rep) < 10:
    rep += ctl.recv(10 - len(rep))
ver, code, _, atyp = rep[:4]
bound_ip = socket.inet_ntoa(rep[4:8])
bound_port = struct.unpack(">H", rep[8:10])[0]
print(f"reply code={code} atyp={atyp} bound={bound_ip} port_nonzero={bound_port != 0}")

u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.connect((bound_ip, bound_port))
u.settimeout(3)


def name_header(name, port, frag=0, rsv=b"\x00\x00"):
    n = name.encode()
    return rsv + bytes([frag, 3, len(n)]) + n + struct.pack(">H", port)


def ip_header(ip, port, frag=0):
    return b"\x00\x00" + bytes([frag, 1]) + socket.inet_aton(ip) + struct.pack(">H", port)


def recv_reply():
    try:
        d = u.recv(9000)
    except socket.timeout:
        return "none"
    if d[3] == 3:
        n = d[4]
        name = d[5:5 + n].decode()
        port = struct.unpack(">H", d[5 + n:7 + n])[0]
        return f"frag={d[2]} atyp=3 name={name} port_ok={port == echo_port} data={d[7 + n:].decode()}"
    ip = socket.inet_ntoa(d[4:8])
    port = struct.unpack(">H", d[8:10])[0]
    return f"frag={d[2]} atyp=1 ip={ip} port_ok={port == echo_port} data={d[10:].decode()}"


u.send(name_header("localhost", echo_port) + b"ping1")
print("name:", recv_reply())
u.send(ip_header("127.0.0.1", echo_port, frag=1) + b"fragment")
u.send(name_header("localhost", echo_port, rsv=b"\x00\x01") + b"badrsv")
u.settimeout(1)
print("dropped:", recv_reply())
u.settimeout(3)
u.send(ip_header("127.0.0.1", echo_port) + b"ping2")
print("ip:", recv_reply())
u.send(name_header("localhost", echo_port) + b"ping3")
print("name again:", recv_reply())

ctl.close()
result = "open"
for _ in range(20):
    time.sleep(0.1)
    try:
        u.send(ip_header("127.0.0.1", echo_port) + b"late")
        u.settimeout(0.2)
        u.recv(100)
    except ConnectionRefusedError:
        result = "refused"
        break
    except socket.timeout:
        pass
print("after close:", result)
