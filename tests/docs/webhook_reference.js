#!/usr/bin/env node
// Checks callbacks in the header form with the reference implementation of Standard Webhooks
// (the npm package standardwebhooks, pinned in tools/), the library an integrator's Node.js
// service would use: each valid case must verify, each other must be refused.
//
// Usage: node webhook_reference.js CASES_JSON
//   CASES_JSON  {"webhook_vectors": [{"name", "secret", "body", "headers", "now"?, "valid"}]}:
//               docs/callbacks/vectors.json, or callbacks a running Coffer posted. "now" (seconds
//               since the epoch) stands in for the clock while that case is checked; without it
//               the clock is the machine's.
// Exit status: 0 every case as expected, 1 not, 2 the cases or the library cannot be read.
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');

function main(argv) {
  if (argv.length !== 1) {
    process.stderr.write('usage: node webhook_reference.js CASES_JSON\n');
    return 2;
  }
  let Webhook, cases;
  try {
    ({ Webhook } = require(path.join(root, 'tools', 'node_modules', 'standardwebhooks')));
    cases = JSON.parse(fs.readFileSync(argv[0], 'utf8')).webhook_vectors;
  } catch (e) {
    process.stderr.write(`webhook_reference.js: ${e.message} (scripts/install-deps installs the library)\n`);
    return 2;
  }
  if (!Array.isArray(cases) || cases.length === 0) {
    process.stderr.write('webhook_reference.js: no webhook_vectors\n');
    return 2;
  }
  const realNow = Date.now;
  let wrong = 0;
  for (const c of cases) {
    let verified = false;
    let why = '';
    try {
      if (typeof c.now === 'number') Date.now = () => c.now * 1000;
      new Webhook(c.secret).verify(Buffer.from(c.body, 'utf8'), c.headers);
      verified = true;
    } catch (e) {
      why = e.message;
    } finally {
      Date.now = realNow;
    }
    if (verified !== c.valid) {
      wrong += 1;
      console.log(`FAILED standardwebhooks: ${c.name}: ${verified ? 'verified' : `refused (${why})`}, ` +
                  `want ${c.valid ? 'verified' : 'refused'}`);
    }
  }
  console.log(`${wrong ? 'FAILED' : 'ok'} standardwebhooks: ${cases.length - wrong} of ${cases.length} ` +
              'header-form cases as expected');
  return wrong ? 1 : 0;
}

process.exitCode = main(process.argv.slice(2));
