// ethers.js still packs, hashes and signs the committed hash_params.json byte for byte (the C++ side is held
// to the same file), and the program form of vyn_signing.js answers as the module does.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('ethers');
const { sign } = require('./vyn_signing');

const fixture = JSON.parse(fs.readFileSync(path.join(__dirname, 'hash_params.json'), 'utf8'));

test('every entry of hash_params.json as ethers computes it now', () => {
  assert.ok(fixture.entries.length >= 30);
  const signer = new ethers.Wallet(fixture.key).address;
  for (const e of fixture.entries) {
    const label = `${e.packing} ${JSON.stringify(e.params)}`;
    assert.deepStrictEqual(sign(fixture.key, e.params, e.packing), e, label);
    assert.strictEqual(e.signer, signer, label);
    assert.strictEqual(ethers.recoverAddress(e.hash, e.signature), signer, label);
    assert.match(e.signature, /^0x[0-9a-f]{128}(1b|1c)$/, label);
  }
});

test('the program answers a request from standard input or from its arguments', () => {
  const program = path.join(__dirname, 'vyn_signing.js');
  const e = fixture.entries.find((x) => x.packing === 'client' && x.params.length === 5 && x.params[0] === '-1');
  assert.ok(e);
  const req = { key: fixture.key, packing: e.packing, params: e.params };
  const fromStdin = spawnSync(process.execPath, [program], { input: JSON.stringify(req), encoding: 'utf8' });
  assert.strictEqual(fromStdin.status, 0, fromStdin.stderr);
  assert.deepStrictEqual(JSON.parse(fromStdin.stdout), e);
  const batch = spawnSync(process.execPath, [program], { input: JSON.stringify([req, req]), encoding: 'utf8' });
  assert.deepStrictEqual(JSON.parse(batch.stdout), [e, e]);
  const fromArgs = spawnSync(process.execPath, [program, '--key', fixture.key, '--packing', e.packing, '--', ...e.params],
                             { encoding: 'utf8' });
  assert.strictEqual(fromArgs.status, 0, fromArgs.stderr);
  assert.deepStrictEqual(JSON.parse(fromArgs.stdout), e);
  const bad = spawnSync(process.execPath, [program, '--key', fixture.key, '--packing', 'server', 'a'], { encoding: 'utf8' });
  assert.strictEqual(bad.status, 1);
  assert.match(bad.stderr, /packing must be "node" or "client"/);
});
