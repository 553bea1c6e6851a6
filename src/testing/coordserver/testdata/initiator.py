#!/usr/bin/python3
"""A node for the test coordination server's tests, built on an independent Noise library.

Usage: initiator.py [tls://]<host:port> <mode> [<server key hex>]
  raw KEY      handshake straight on TCP (no HTTP), then, as a script on stdin-free lines:
               prints "peer <machine key hex>", sends 300 frames of assorted sizes and expects
               their bytes echoed back, then reads one 4078-byte message and prints the sizes
               of the frames it came in, then sends a frame with a broken tag.
  rawerr KEY   sends an initiation whose sealed static key has one bit flipped.
  upgradeerr KEY  upgrades with a broken empty-payload tag; prints the status and the error.
  login AUTHKEY HOST once|stream|until-removed  registers with the auth key and asks for the map; prints
               one JSON line per answer (with stream, also the next map message).
  interactive HOST  logs in by URL with Followup, sends set-dns and audit-log, logs out.
  expire AUTHKEY HOST  registers, waits for the server to call its key expired, rotates it.
  upgrade      GET /key?v=148, POST /lk2021 with the handshake, read the early payload, then
               speak HTTP/2 inside the channel: GET /hello; prints one JSON line of results.
Transport nonces carry a big-endian counter, so frames after the first differ from stock Noise.
"""
import base64
import json
import os
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

VERSION = 148


class BigEndianChaChaPoly(ChaChaPolyCipher):
    @staticmethod
    def _format_nonce(n):
        return b"\x00\x00\x00\x00" + struct.pack(">Q", n)


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


class Initiator:
    def __init__(self, server_pub):
        self.dh = X25519DH()
        self.s = self.dh.generate_keypair()
        self.hs = HandshakeState(
            SymmetricState(CipherState(BigEndianChaChaPoly()), Blake2sHash()), self.dh)
        prologue = b"Larkspire Control Protocol v%d" % VERSION
        self.hs.initialize(IKHandshakePattern(), True, prologue, s=self.s,
                           rs=PublicKey(server_pub))

    def initiation(self):
        out = bytearray()
        self.hs.write_message(b"", out)
        assert len(out) == 96, len(out)
        return struct.pack(">HBH", VERSION, 1, 96) + bytes(out)

    def finish(self, sock):
        hdr = read_exact(sock, 3)
        if hdr[0] == 3:
            raise RuntimeError("server error: %s" % read_exact(sock, hdr[1] << 8 | hdr[2]))
        assert hdr[0] == 2 and hdr[1:] == b"\x00\x30", hdr.hex()
        self.tx, self.rx = self.hs.read_message(read_exact(sock, 48), bytearray())
        self.sock = sock
        self.pending = b""
        self.frame_sizes = []

    def send(self, data, break_tag=False):
        ct = bytearray(self.tx.encrypt_with_ad(b"", data))
        if break_tag:
            ct[-1] ^= 1
        self.sock.sendall(bytes([4]) + struct.pack(">H", len(ct)) + bytes(ct))

    def recv_frame(self):
        hdr = read_exact(self.sock, 3)
        assert hdr[0] == 4, hdr.hex()
        n = hdr[1] << 8 | hdr[2]
        self.frame_sizes.append(3 + n)
        return self.rx.decrypt_with_ad(b"", read_exact(self.sock, n))

    def recv(self, n):
        while len(self.pending) < n:
            self.pending += self.recv_frame()
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    # A socket-like face for the HTTP/2 library's bytes.
    def sendall(self, data):
        for i in range(0, len(data), 4077):
            self.send(data[i:i + 4077])

    def recv_some(self):
        if self.pending:
            out, self.pending = self.pending, b""
            return out
        return self.recv_frame()


def connect(addr):
    tls = addr.startswith("tls://")
    host, port = addr.removeprefix("tls://").rsplit(":", 1)
    sock = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
    if tls:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the Noise handshake authenticates the server
        ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        sock = ctx.wrap_socket(sock, server_hostname="coord.test")
    return sock


def http1(sock, request):
    sock.sendall(request)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = sock.recv(1)
        if not b:
            break
        head += b
    lines = head.decode().split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    return status, fields


def mode_raw(addr, key_hex):
    ini = Initiator(bytes.fromhex(key_hex))
    sock = connect(addr)
    sock.sendall(ini.initiation())
    ini.finish(sock)
    print("peer", ini.s.public.data.hex(), flush=True)
    sizes = [1, 100, 4077, 0, 7, 3000, 4077, 64] * 37 + [5, 9, 11, 2]
    sent = b""
    for i, n in enumerate(sizes):
        chunk = bytes((i + j) & 0xFF for j in range(n))
        if n:
            ini.send(chunk)
        sent += chunk
    got = ini.recv(len(sent))
    assert got == sent, "echo differs"
    ini.frame_sizes = []
    big = ini.recv(4078)
    assert big == bytes(j & 0xFF for j in range(4078)), "4078-byte message differs"
    print("frames", " ".join(str(n) for n in ini.frame_sizes), flush=True)
    ini.send(b"good")
    ini.send(b"forged", break_tag=True)
    ini.send(b"after")
    print("done", flush=True)
    sock.recv(1)


def tampered(key_hex, offset):
    """An initiator and its initiation with one bit flipped at offset."""
    ini = Initiator(bytes.fromhex(key_hex))
    msg = bytearray(ini.initiation())
    msg[offset] ^= 1
    return ini, bytes(msg)


def fetch_key(addr):
    """GET /key?v=148: the status and the decoded answer."""
    sock = connect(addr)
    status, _ = http1(sock, b"GET /key?v=148 HTTP/1.1\r\nHost: coord\r\n\r\n")
    body = b""
    while True:
        b = sock.recv(4096)
        if not b:
            break
        body += b
    return status, json.loads(body)


def upgrade(sock, initiation):
    """POST /lk2021 carrying the initiation; the status and the response's header fields."""
    return http1(sock, b"POST /lk2021 HTTP/1.1\r\nHost: coord\r\nUpgrade: "
                 b"larkspire-control-protocol\r\nConnection: upgrade\r\n"
                 b"X-Larkspire-Handshake: %s\r\n\r\n" % base64.b64encode(initiation))


def mode_rawerr(addr, key_hex):
    _, msg = tampered(key_hex, 40)
    sock = connect(addr)
    sock.sendall(msg)
    sock.recv(1)


def mode_upgrade_error(addr, key_hex):
    ini, msg = tampered(key_hex, 90)
    sock = connect(addr)
    status, _ = upgrade(sock, msg)
    try:
        ini.finish(sock)
        print(status, "handshake succeeded", flush=True)
    except RuntimeError as e:
        print(status, e, flush=True)


def mode_upgrade(addr):
    import h2.config
    import h2.connection
    import h2.events

    result = {}
    status, keys = fetch_key(addr)
    result["key_status"] = status
    result["keys"] = keys
    server_pub = bytes.fromhex(keys["publicKey"].removeprefix("mkey:"))

    ini = Initiator(server_pub)
    sock = connect(addr)
    status, fields = upgrade(sock, ini.initiation())
    result["upgrade_status"] = status
    result["upgrade_header"] = fields.get("upgrade")
    ini.finish(sock)
    result["machine_key"] = "mkey:" + ini.s.public.data.hex()
    magic = ini.recv(9)
    assert magic[:5] == b"\xff\xff\xffLK", magic.hex()
    result["early"] = json.loads(ini.recv(struct.unpack(">I", magic[5:9])[0]))

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "coord"),
                            (":path", "/hello")], end_stream=True)
    ini.sendall(conn.data_to_send())
    data, done = b"", False
    while not done:
        for ev in conn.receive_data(ini.recv_some()):
            if isinstance(ev, h2.events.ResponseReceived):
                result["h2_status"] = int(dict(ev.headers)[b":status"])
            elif isinstance(ev, h2.events.DataReceived):
                data += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                done = True
        ini.sendall(conn.data_to_send())
    result["h2_body"] = data.decode()
    print(json.dumps(result), flush=True)


class Channel:
    """An HTTP/2 connection inside an upgraded Noise channel."""

    def __init__(self, addr):
        import h2.config
        import h2.connection
        _, keys = fetch_key(addr)
        self.ini = Initiator(bytes.fromhex(keys["publicKey"].removeprefix("mkey:")))
        sock = connect(addr)
        status, _ = upgrade(sock, self.ini.initiation())
        assert status == 101, status
        self.ini.finish(sock)
        magic = self.ini.recv(9)
        self.ini.recv(struct.unpack(">I", magic[5:9])[0])
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.ini.sendall(self.conn.data_to_send())
        self.streams = {}

    def start(self, path, body):
        sid = self.conn.get_next_available_stream_id()
        data = json.dumps(body).encode()
        self.conn.send_headers(sid, [(":method", "POST"), (":scheme", "https"),
                                     (":authority", "coord"), (":path", path),
                                     ("content-type", "application/json")])
        self.conn.send_data(sid, data, end_stream=True)
        self.ini.sendall(self.conn.data_to_send())
        self.streams[sid] = {"status": None, "headers": {}, "data": b"", "ended": False}
        return sid

    def pump(self):
        import h2.events
        for ev in self.conn.receive_data(self.ini.recv_some()):
            st = self.streams.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                st["headers"] = {k.decode(): v.decode() for k, v in ev.headers}
                st["status"] = int(st["headers"][":status"])
            elif isinstance(ev, h2.events.DataReceived):
                st["data"] += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                st["ended"] = True
        self.ini.sendall(self.conn.data_to_send())

    def call(self, path, body):
        sid = self.start(path, body)
        while not self.streams[sid]["ended"]:
            self.pump()
        return self.streams[sid]

    def map_message(self, sid):
        """The next length-prefixed, zstd-compressed map response of a stream."""
        import subprocess
        st = self.streams[sid]
        while len(st["data"]) < 4 or len(st["data"]) < 4 + struct.unpack("<I", st["data"][:4])[0]:
            assert not st["ended"], "stream ended"
            self.pump()
        n = struct.unpack("<I", st["data"][:4])[0]
        frame, st["data"] = st["data"][4:4 + n], st["data"][4 + n:]
        out = subprocess.run(["zstd", "-d", "-c"], input=frame, capture_output=True, check=True)
        return json.loads(out.stdout)


def register_body(node_key, **extra):
    body = {"Version": 148, "NodeKey": node_key, "Hostinfo": {"Hostname": extra.pop("host")}}
    body.update(extra)
    return body


def mode_login(addr, auth_key, host, stream):
    """Registers with an auth key, then polls the map; with stream, waits for one delta."""
    ch = Channel(addr)
    node_key = "nodekey:" + os.urandom(32).hex()
    reg = ch.call("/machine/register",
                  register_body(node_key, host=host, Auth={"AuthKey": auth_key}))
    if reg["status"] != 200:
        print(json.dumps({"register_status": reg["status"],
                          "retry_after": reg["headers"].get("retry-after")}), flush=True)
        return
    print(json.dumps({"register_status": reg["status"],
                      "register": json.loads(reg["data"])}), flush=True)
    if not json.loads(reg["data"]).get("MachineAuthorized"):
        return
    sid = ch.start("/machine/map", {"Version": 148, "NodeKey": node_key, "Compress": "zstd",
                                    "KeepAlive": True, "Stream": stream != "once",
                                    "Endpoints": ["127.0.0.1:41641"],
                                    "Hostinfo": {"Hostname": host,
                                                 "NetInfo": {"PreferredVARU": 1}}})
    print(json.dumps({"map": ch.map_message(sid)}), flush=True)
    if stream == "stream":
        # The first message that is not a keep-alive or a pushed extra ends the session.
        while True:
            msg = ch.map_message(sid)
            print(json.dumps({"delta": msg}), flush=True)
            if set(msg) - {"KeepAlive", "PopBrowserURL", "ControlDialPlan", "Debug"}:
                break
    elif stream == "until-removed":
        for _ in range(20):
            msg = ch.map_message(sid)
            print(json.dumps({"delta": msg}), flush=True)
            if "PeersRemoved" in msg:
                break


def mode_interactive(addr, host):
    """Logs in by URL (waiting with Followup), sends the small requests, then logs out."""
    ch = Channel(addr)
    node_key = "nodekey:" + os.urandom(32).hex()
    out = {}
    first = json.loads(ch.call("/machine/register", register_body(node_key, host=host))["data"])
    out["auth_url"] = first.get("AuthURL", "")
    print(json.dumps({"auth_url": out["auth_url"]}), flush=True)
    done = json.loads(ch.call("/machine/register", register_body(
        node_key, host=host, Followup=out["auth_url"]))["data"])
    out["authorized"] = done.get("MachineAuthorized", False)
    out["set_dns"] = ch.call("/machine/set-dns", {"Version": 148, "NodeKey": node_key,
                                                   "Name": "_acme-challenge." + host,
                                                   "Type": "TXT", "Value": "v"})["status"]
    out["audit_log"] = ch.call("/machine/audit-log", {"Version": 148, "NodeKey": node_key,
                                                       "Action": "DISCONNECT_NODE",
                                                       "Details": "d"})["status"]
    out["logout"] = json.loads(ch.call("/machine/register", register_body(
        node_key, host=host, Expiry="1970-01-01T00:02:03Z"))["data"])
    print(json.dumps(out), flush=True)


def mode_expire(addr, auth_key, host):
    """Registers, re-registers until the server says the key expired, then rotates the key."""
    import time
    ch = Channel(addr)
    old = "nodekey:" + os.urandom(32).hex()
    ch.call("/machine/register", register_body(old, host=host, Auth={"AuthKey": auth_key}))
    print(json.dumps({"registered": old}), flush=True)
    expired = False
    for _ in range(100):
        r = json.loads(ch.call("/machine/register", register_body(old, host=host))["data"])
        if r.get("NodeKeyExpired"):
            expired = True
            break
        time.sleep(0.1)
    new = "nodekey:" + os.urandom(32).hex()
    r = json.loads(ch.call("/machine/register",
                           register_body(new, host=host, OldNodeKey=old))["data"])
    print(json.dumps({"expired": expired, "rotated": r.get("MachineAuthorized", False),
                      "new": new}), flush=True)


def main():
    addr, mode = sys.argv[1], sys.argv[2]
    if mode == "raw":
        mode_raw(addr, sys.argv[3])
    elif mode == "rawerr":
        mode_rawerr(addr, sys.argv[3])
    elif mode == "upgradeerr":
        mode_upgrade_error(addr, sys.argv[3])
    elif mode == "login":
        mode_login(addr, sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "interactive":
        mode_interactive(addr, sys.argv[3])
    elif mode == "expire":
        mode_expire(addr, sys.argv[3], sys.argv[4])
    elif mode == "upgrade":
        mode_upgrade(addr)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
