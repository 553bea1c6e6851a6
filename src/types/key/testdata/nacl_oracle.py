# Independent NaCl peer for the sealing tests: opens and seals with PyNaCl.
#   nacl_oracle.py boxseal|boxopen|secretseal|secretopen PRIV_HEX PEER_PUB_HEX DATA_HEX
# prints the result as hex, or FAIL when opening fails.
import sys

import nacl.exceptions
import nacl.public
import nacl.secret

op, priv, pub, data = sys.argv[1], *(bytes.fromhex(a) for a in sys.argv[2:5])
box = nacl.public.Box(nacl.public.PrivateKey(priv), nacl.public.PublicKey(pub))
try:
    if op == "boxseal":
        out = bytes(box.encrypt(data))
    elif op == "boxopen":
        out = box.decrypt(data)
    elif op == "secretseal":
        out = bytes(nacl.secret.SecretBox(box.shared_key()).encrypt(data))
    elif op == "secretopen":
        out = nacl.secret.SecretBox(box.shared_key()).decrypt(data)
    else:
        sys.exit("unknown op " + op)
except nacl.exceptions.CryptoError:
    print("FAIL")
    sys.exit(0)
print(out.hex())
