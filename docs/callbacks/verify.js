#!/usr/bin/env node
// Verifies a Coffer deposit callback (Node.js standard library only).
//
// Usage: node verify.js KEY_FILE [BODY_FILE]
//        node verify.js --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]
//   KEY_FILE      holds the callback key (line ends at its end are ignored)
//   SECRET_FILE   holds the webhook secret, "whsec_..." (line ends at its end are ignored)
//   HEADERS_FILE  a JSON object of the request's headers, name to value
//   BODY_FILE     the request body exactly as received; standard input when left out
//   NOW           the clock to check the timestamp against, in seconds since the epoch (tests)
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

// A timestamp further than this from the receiver's clock is refused (replays of old callbacks).
const TOLERANCE = 5 * 60;

// True when headers (the request's headers, e.g. req.headers) carry a Standard Webhooks signature
// of body (the raw request body, a Buffer) with secret ("whsec_..."), made within five minutes of
// now (seconds since the epoch).
function verifyWebhook(body, headers, secret, now = Math.floor(Date.now() / 1000)) {
  const h = {};
  for (const [name, value] of Object.entries(headers)) h[name.toLowerCase()] = String(value);
  const id = h['webhook-id'] || '';
  const stamp = h['webhook-timestamp'] || '';
  const signatures = h['webhook-signature'] || '';
  if (!id || !signatures || !/^[0-9]{1,15}$/.test(stamp)) return false;
  if (Math.abs(now - Number(stamp)) > TOLERANCE) return false;
  const key = Buffer.from(secret.replace(/^whsec_/, ''), 'base64');
  const expected = Buffer.from(
    crypto.createHmac('sha256', key).update(`${id}.${stamp}.`).update(body).digest('base64'));
  // One "v1,<base64>" per secret in force, separated by spaces: any one of them will do.
  for (const item of signatures.split(' ')) {
    const comma = item.indexOf(',');
    if (comma < 0 || item.slice(0, comma) !== 'v1') continue;
    const given = Buffer.from(item.slice(comma + 1), 'utf8');
    if (given.length === expected.length && crypto.timingSafeEqual(given, expected)) return true;
  }
  return false;
}

function mainWebhook(argv) {
  if (argv.length < 2 || argv.length > 4) {
    process.stderr.write('usage: node verify.js --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]\n');
    return 2;
  }
  let secret, headers, body;
  try {
    secret = fs.readFileSync(argv[0], 'utf8').replace(/[\r\n]+$/, '');
    headers = JSON.parse(fs.readFileSync(argv[1], 'utf8'));
    body = fs.readFileSync(argv.length >= 3 ? argv[2] : 0);
  } catch (e) {
    process.stderr.write(`verify.js: ${e.message}\n`);
    return 2;
  }
  const now = argv.length === 4 ? Number(argv[3]) : undefined;
  return verifyWebhook(body, headers, secret, now) ? 0 : 1;
}

function main(argv) {
  if (argv[0] === '--webhook') return mainWebhook(argv.slice(1));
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

module.exports = { verifyCallback, verifyWebhook };
if (require.main === module) process.exitCode = main(process.argv.slice(2));
