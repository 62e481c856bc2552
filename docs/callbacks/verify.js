#!/usr/bin/env node
// Verifies a Coffer deposit callback (Node.js standard library only).
//
// Usage: node verify.js KEY_FILE [BODY_FILE]
//   KEY_FILE   holds the callback key (line ends at its end are ignored)
//   BODY_FILE  the request body exactly as received; standard input when left out
// Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

// The signed members, in this order; "key" carries the signature.
const SIGNED = ['amount', 'cointype', 'contract', 'from_address', 'order_id', 'status', 'user_account'];

// The UTF-8 bytes of s: letters, digits and "-_.~" kept, space as "+", every other byte as %XX.
// (encodeURIComponent would keep "!*'()" as they are, and write space as %20.)
function formEncode(s) {
  let out = '';
  for (const b of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9_.~-]/.test(c)) out += c;
    else if (c === ' ') out += '+';
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// True when body (the raw request body, a Buffer or string) is signed with key (the callback key).
function verifyCallback(body, key) {
  let doc;
  try {
    doc = JSON.parse(Buffer.isBuffer(body) ? body.toString('utf8') : body);
  } catch {
    return false;
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return false;
  const member = (n) => (Object.prototype.hasOwnProperty.call(doc, n) ? doc[n] : undefined);
  const values = SIGNED.map(member);
  const signature = member('key');
  if (![...values, signature].every((v) => typeof v === 'string')) return false;
  const text = SIGNED.map((n, i) => `${n}=${formEncode(values[i])}`).join('&') + '&key=' + key;
  const expected = Buffer.from(crypto.createHash('md5').update(text, 'utf8').digest('hex'));
  const given = Buffer.from(signature, 'utf8');
  // timingSafeEqual takes buffers of one length only; the length is no secret.
  return given.length === expected.length && crypto.timingSafeEqual(given, expected);
}

function main(argv) {
  if (argv.length < 1 || argv.length > 2) {
    process.stderr.write('usage: node verify.js KEY_FILE [BODY_FILE]\n');
    return 2;
  }
  let key, body;
  try {
    key = fs.readFileSync(argv[0], 'utf8').replace(/[\r\n]+$/, '');
    body = fs.readFileSync(argv.length === 2 ? argv[1] : 0);
  } catch (e) {
    process.stderr.write(`verify.js: ${e.message}\n`);
    return 2;
  }
  return verifyCallback(body, key) ? 0 : 1;
}

module.exports = { verifyCallback };
if (require.main === module) process.exitCode = main(process.argv.slice(2));
