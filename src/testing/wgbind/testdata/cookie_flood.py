#!/usr/bin/python3
"""Floods a device with initiations from local sources, computing MAC1 and MAC2 itself.

Usage: cookie_flood.py RESPONDER_PUBKEY_B64 HOST PORT SECONDS
Source .101 floods without MAC2 and opens the cookie replies; .102 sends initiations with a
bad MAC1; .103 takes a cookie of its own and then sends bursts of 10 with a valid MAC2.
Prints one JSON line of counts.
"""
import base64, collections, hashlib, json, os, socket, struct, sys, time

import nacl.bindings

pub = base64.b64decode(sys.argv[1])
dst = (sys.argv[2], int(sys.argv[3]))
seconds = float(sys.argv[4])
mac1_key = hashlib.blake2s(b"mac1----" + pub).digest()
cookie_key = hashlib.blake2s(b"cookie--" + pub).digest()


def mac(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def initiation(sender, cookie=None, bad_mac1=False):
    body = struct.pack("<II", 1, sender) + os.urandom(108)
    m1 = bytes(16) if bad_mac1 else mac(mac1_key, body)
    m2 = mac(cookie, body + m1) if cookie else bytes(16)
    return body + m1 + m2, m1


def send(s, msg):
    try:
        s.sendto(msg, dst)
        return True
    except BlockingIOError:  # a full send buffer drops the datagram, as a flood would
        return False


def sock(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.setblocking(False)
    return s


def replies(s):
    while True:
        try:
            data = s.recv(100)
        except BlockingIOError:
            return
        if len(data) == 64 and data[0] == 3:
            yield struct.unpack("<I", data[4:8])[0], data


def open_cookie(data, m1):
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(data[32:64], m1, data[8:32],
                                                                     cookie_key)


flood, bad, own = sock("10.77.0.101"), sock("10.77.0.102"), sock("10.77.0.103")
mac1s = {}
counts = {"opened": 0, "failed": 0, "bad_mac1_replies": 0, "mac2_replies": 0, "mac2_sent": 0}
cookie = None
# MAC1s of .103's initiations asking for a cookie: one goes out every half second until a reply
# comes, and a loaded responder may answer an earlier one after the next has gone.
own_m1s = []
seq = 0
deadline = time.time() + seconds
next_burst = time.time() + 0.5
# A loaded responder may send the cookie late: the flood then goes on (5 s at most) until three
# bursts with MAC2 have gone.
mac2_bursts = 0
# The flood's initiations of the last second not yet answered, oldest first: a slow responder
# (an instrumented build) answers fewer a second, and the flood keeps to its pace.
unanswered = collections.OrderedDict()
while time.time() < deadline or (cookie is not None and mac2_bursts < 3 and
                                 time.time() < deadline + 5):
    # Bursts keep the responder's handshake queue above an eighth of its capacity (under load)
    # without filling it, so a real peer's initiations still find room: at most 400 of the
    # flood's are waiting for an answer (a reply lost on the way counts for a second).
    now = time.time()
    while unanswered and next(iter(unanswered.values())) < now - 1:
        unanswered.popitem(last=False)
    for _ in range(max(0, min(300, 400 - len(unanswered)))):
        seq += 1
        msg, m1 = initiation(seq)
        mac1s[seq] = m1
        if send(flood, msg):
            unanswered[seq] = now
    if time.time() > next_burst:
        next_burst = time.time() + 0.5
        send(bad, initiation(7, bad_mac1=True)[0])
        if cookie is None:
            msg, m1 = initiation(9)
            own_m1s.append(m1)
            send(own, msg)
        else:
            mac2_bursts += 1
            for i in range(10):
                counts["mac2_sent"] += send(own, initiation(100 + i, cookie=cookie)[0])
    for receiver, data in replies(flood):
        try:
            unanswered.pop(receiver, None)
            open_cookie(data, mac1s.pop(receiver, b""))
            counts["opened"] += 1
        except Exception:
            counts["failed"] += 1
    for _ in replies(bad):
        counts["bad_mac1_replies"] += 1
    for receiver, data in replies(own):
        if receiver == 9 and cookie is None:
            for m1 in reversed(own_m1s):
                try:
                    cookie = open_cookie(data, m1)
                    break
                except Exception:
                    pass
        elif receiver >= 100:
            counts["mac2_replies"] += 1
    time.sleep(0.02)
counts["have_cookie"] = cookie is not None
print(json.dumps(counts))
