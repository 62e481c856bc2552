#!/usr/bin/env python3
"""Verifies a Coffer deposit callback (Python 3 standard library only).

Usage: verify.py KEY_FILE [BODY_FILE]
       verify.py --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]
  KEY_FILE      holds the callback key (line ends at its end are ignored)
  SECRET_FILE   holds the webhook secret, "whsec_..." (line ends at its end are ignored)
  HEADERS_FILE  a JSON object of the request's headers, name to value
  BODY_FILE     the request body exactly as received; standard input when left out
  NOW           the clock to check the timestamp against, in seconds since the epoch (tests)
Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
"""
import base64
import binascii
import hashlib
import hmac
import json
import sys
import time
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


# A timestamp further than this from the receiver's clock is refused (replays of old callbacks).
TOLERANCE = 5 * 60


def verify_webhook(body: bytes, headers, secret: str, now=None) -> bool:
    """True when headers (a mapping of the request's header names, any case, to their values)
    carry a Standard Webhooks signature of body (the raw request body) with secret ("whsec_..."),
    made within five minutes of now (seconds since the epoch; the clock when left out)."""
    h = {name.lower(): value for name, value in headers.items()}
    msg_id = h.get("webhook-id", "")
    stamp = h.get("webhook-timestamp", "")
    signatures = h.get("webhook-signature", "")
    if not msg_id or not signatures or not (stamp.isascii() and stamp.isdigit()):
        return False
    now = int(time.time()) if now is None else now
    if abs(now - int(stamp)) > TOLERANCE:
        return False
    try:
        key = base64.b64decode(secret.removeprefix("whsec_"), validate=True)
    except binascii.Error:
        return False
    signed = f"{msg_id}.{stamp}.".encode("utf-8") + body
    expected = base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest())
    # One "v1,<base64>" per secret in force, separated by spaces: any one of them will do.
    for item in signatures.split(" "):
        version, _, signature = item.partition(",")
        if version == "v1" and hmac.compare_digest(signature.encode("utf-8"), expected):
            return True
    return False


def main_webhook(argv):
    if len(argv) not in (3, 4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            secret = f.read().rstrip("\r\n")
        with open(argv[2], encoding="utf-8") as f:
            headers = json.load(f)
        if len(argv) >= 4:
            with open(argv[3], "rb") as f:
                body = f.read()
        else:
            body = sys.stdin.buffer.read()
        now = int(argv[4]) if len(argv) == 5 else None
    except (OSError, ValueError) as e:
        print(f"verify.py: {e}", file=sys.stderr)
        return 2
    return 0 if verify_webhook(body, headers, secret, now) else 1


def main(argv):
    if len(argv) > 1 and argv[1] == "--webhook":
        return main_webhook(argv[1:])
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
