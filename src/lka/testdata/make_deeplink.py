#!/usr/bin/python3
# Makes a signing deep link as the coordination server's side does, independently of our code.
# Usage: make_deeplink.py STATEID1 NK TP DN OS EM [upper]. An OS of "-" leaves "os" out; "upper"
# writes the MAC in upper-case hexadecimal.
import hashlib
import hmac
import struct
import sys
import urllib.parse

state_id, nk, tp, dn, os_name, em = sys.argv[1:7]
upper = len(sys.argv) > 7 and sys.argv[7] == "upper"
if os_name == "-":
    os_name = None
msg = (nk + tp + dn + (os_name or "") + em).encode()
mac = hmac.new(struct.pack("<Q", int(state_id)), msg, hashlib.sha256).hexdigest()
params = [("nk", nk), ("tp", tp), ("dn", dn)]
if os_name is not None:
    params.append(("os", os_name))
params += [("em", em), ("hm", mac.upper() if upper else mac)]
print("larkspire://sign-device/v1/?" + urllib.parse.urlencode(params))
