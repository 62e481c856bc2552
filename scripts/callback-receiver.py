#!/usr/bin/env python3
"""The local stand-in for an application server: receives Coffer's deposit callbacks on
POST /callback, checks each one's signature with the callback key and prints it.

Usage: callback-receiver.py PORT KEYFILE   (the key file holds the callback key, mode 0600)

The signature ("key") is the lower-case hex MD5 of the other members in name order, each
written name=value with the value form-encoded, joined by '&', followed by '&key=' and the
callback key.
"""
import hashlib
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIELDS = ("amount", "cointype", "contract", "from_address", "order_id", "status", "user_account")


def signature(body, key):
    text = "&".join(f"{n}={urllib.parse.quote_plus(str(body.get(n, '')), safe='')}" for n in FIELDS)
    return hashlib.md5((text + "&key=" + key).encode()).hexdigest()


class Receiver(BaseHTTPRequestHandler):
    key = ""

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
            verified = body.get("key") == signature(body, self.key)
        except (ValueError, AttributeError):
            body, verified = None, False
        stamp = time.strftime("%H:%M:%S")
        if verified:
            print(f"{stamp} callback VERIFIED: {body['amount']} {body['cointype']} from "
                  f"{body['from_address']} for user {body['user_account']} "
                  f"(tx {body['order_id']}, contract {body['contract']})", flush=True)
        else:
            print(f"{stamp} callback with a BAD SIGNATURE: {raw[:500]!r}", flush=True)
        self.send_response(200 if verified else 400)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"ok" if verified else b"bad signature")

    def log_message(self, *args):
        pass


def main():
    port, keyfile = int(sys.argv[1]), sys.argv[2]
    with open(keyfile, encoding="utf-8") as f:
        Receiver.key = f.read().rstrip("\n")
    server = ThreadingHTTPServer(("127.0.0.1", port), Receiver)
    print(f"callback receiver listening on http://127.0.0.1:{port}/callback", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
