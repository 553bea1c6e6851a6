#!/usr/bin/python3
"""A Noise IK responder for the controlbase tests, built on an independent Noise library.

Listens on a loopback TCP port, prints it on a line of its own, takes one connection, reads
one 101-byte initiation, answers with the 51-byte response, then runs the
script named by argv[2] over the transport, whose nonce counter is big-endian.

Usage: responder.py <server private key hex> <mode>
  echo      decrypt every frame and send its plaintext back in one frame
  error     answer the initiation with an error message (type 3) "go away"
  badtag    after the handshake, send one frame with a corrupted tag
"""
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


class BigEndianChaChaPoly(ChaChaPolyCipher):
    @staticmethod
    def _format_nonce(n):
        return b"\x00\x00\x00\x00" + struct.pack(">Q", n)


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def main():
    priv = bytes.fromhex(sys.argv[1])
    mode = sys.argv[2]
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(20)
    print(lsock.getsockname()[1], flush=True)
    sock, _ = lsock.accept()
    sock.settimeout(20)
    init = read_exact(sock, 101)
    version = struct.unpack(">H", init[0:2])[0]
    assert init[2] == 1 and struct.unpack(">H", init[3:5])[0] == 96, init[:5].hex()
    if mode == "error":
        text = b"go away"
        sock.sendall(bytes([3]) + struct.pack(">H", len(text)) + text)
        return
    dh = X25519DH()
    s = dh.generate_keypair(PrivateKey(priv))
    hs = HandshakeState(SymmetricState(CipherState(BigEndianChaChaPoly()), Blake2sHash()), dh)
    prologue = b"Larkspire Control Protocol v%d" % version
    hs.initialize(IKHandshakePattern(), False, prologue, s=s)
    hs.read_message(init[5:], bytearray())
    out = bytearray()
    cs_rx, cs_tx = hs.write_message(b"", out)
    sock.sendall(bytes([2]) + struct.pack(">H", len(out)) + bytes(out))
    # The responder receives with the first cipher and sends with the second.
    if mode == "badtag":
        ct = bytearray(cs_tx.encrypt_with_ad(b"", b"hello"))
        ct[-1] ^= 1
        sock.sendall(bytes([4]) + struct.pack(">H", len(ct)) + bytes(ct))
        ct = cs_tx.encrypt_with_ad(b"", b"after")
        sock.sendall(bytes([4]) + struct.pack(">H", len(ct)) + ct)
        return
    while True:
        try:
            hdr = read_exact(sock, 3)
        except EOFError:
            return
        assert hdr[0] == 4, hdr.hex()
        body = read_exact(sock, struct.unpack(">H", hdr[1:3])[0])
        pt = cs_rx.decrypt_with_ad(b"", body)
        ct = cs_tx.encrypt_with_ad(b"", pt)
        sock.sendall(bytes([4]) + struct.pack(">H", len(ct)) + ct)


if __name__ == "__main__":
    main()
