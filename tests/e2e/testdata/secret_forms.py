#!/usr/bin/python3
"""Prints every text form of the secrets a daemon holds, one a line, for grep -F -f.

  secret_forms.py STATE_FILE [AUTH_KEY ...]

The state file is a JSON object whose values are the stored records, as JSON or as base64 of
their bytes; every private key found in them ("privkey:HEX", "nlpriv:HEX") counts, and so does
every auth key given. Each is printed in its prefixed form, as bare hex (both cases), and as the
base64 and base64url of its bytes (padded and not). The first line on stderr says how many
secrets were found.
"""
import base64
import binascii
import json
import re
import sys

KEY = re.compile(r"(privkey|nlpriv):([0-9a-f]{64,128})")


def walk(value, out):
    if isinstance(value, dict):
        for v in value.values():
            walk(v, out)
    elif isinstance(value, list):
        for v in value:
            walk(v, out)
    elif isinstance(value, str):
        out.update(m.group(0) for m in KEY.finditer(value))
        try:
            raw = base64.b64decode(value, validate=True)
        except (binascii.Error, ValueError):
            return
        text = raw.decode("utf-8", "replace")
        out.update(m.group(0) for m in KEY.finditer(text))
        try:
            walk(json.loads(text), out)
        except ValueError:
            pass


def forms_of_bytes(raw):
    std = base64.b64encode(raw).decode()
    url = base64.urlsafe_b64encode(raw).decode()
    return {raw.hex(), raw.hex().upper(), std, std.rstrip("="), url, url.rstrip("=")}


def main():
    with open(sys.argv[1]) as f:
        state = json.load(f)
    keys = set()
    walk(state, keys)
    forms = set()
    # A zero key is the absence of one (an old node key before any rotation).
    keys = {k for k in keys if k.split(":", 1)[1].strip("0")}
    for k in keys:
        forms.add(k)
        hexpart = k.split(":", 1)[1]
        forms |= forms_of_bytes(bytes.fromhex(hexpart))
        # An ed25519 private key is seed then public half; the seed alone is the secret.
        if len(hexpart) == 128:
            forms |= forms_of_bytes(bytes.fromhex(hexpart[:64]))
    for a in sys.argv[2:]:
        forms |= {a, a.split("-", 1)[-1], base64.b64encode(a.encode()).decode()}
    print(f"{len(keys)} private keys, {len(sys.argv) - 2} auth keys", file=sys.stderr)
    for f in sorted(forms):
        print(f)


main()
