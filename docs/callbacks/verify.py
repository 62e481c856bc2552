#!/usr/bin/env python3
"""Verifies a Coffer deposit callback (Python 3 standard library only).

Usage: verify.py KEY_FILE [BODY_FILE]
  KEY_FILE   holds the callback key (line ends at its end are ignored)
  BODY_FILE  the request body exactly as received; standard input when left out
Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
"""
import hashlib
import hmac
import json
import sys
import urllib.parse

# The signed members, in this order; "key" carries the signature.
SIGNED = ("amount", "cointype", "contract", "from_address", "order_id", "status", "user_account")


def verify_callback(body: bytes, key: str) -> bool:
    """True when body (the raw request body) is signed with key (the callback key)."""
    try:
        doc = json.loads(body.decode("utf-8"))
        if not isinstance(doc, dict):
            return False
        values = [doc.get(name) for name in SIGNED]
        signature = doc.get("key")
        if not all(isinstance(v, str) for v in values + [signature]):
            return False
        # quote_plus: the UTF-8 bytes, letters, digits and "-_.~" kept, space as "+",
        # every other byte as %XX.
        text = "&".join(f"{n}={urllib.parse.quote_plus(v, safe='')}" for n, v in zip(SIGNED, values))
        expected = hashlib.md5((text + "&key=" + key).encode("utf-8")).hexdigest()
        return hmac.compare_digest(expected.encode("utf-8"), signature.encode("utf-8"))
    except ValueError:  # not JSON, not UTF-8
        return False


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            key = f.read().rstrip("\r\n")
        if len(argv) == 3:
            with open(argv[2], "rb") as f:
                body = f.read()
        else:
            body = sys.stdin.buffer.read()
    except (OSError, ValueError) as e:
        print(f"verify.py: {e}", file=sys.stderr)
        return 2
    return 0 if verify_callback(body, key) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
