// Writes hash_params.json: parameter lists packed, hashed and signed by vyn_signing.js in both packings with
// a fixed key. Run again only when a case is added: `node make_hash_params.js` in this folder.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('ethers');
const { sign } = require('./vyn_signing');

// A key for nothing but this file.
const KEY = ethers.id('vynhub signed parameters fixture');

const U256_MAX = ((1n << 256n) - 1n).toString();
const I256_MIN = (-(1n << 255n)).toString();
const LISTS = [
  [],
  [''],
  ['', '', 'x', ''],
  ['12'],
  ['1', '2'],
  ['ab'],
  ['a', 'b'],
  ['-1', '+7', '007', '-0', '0'],
  // Near-integers are texts.
  ['0x10', '1e3', '1.0', ' 12', '12 ', '+', '-', '--1', '1_000', '١٢'],
  [U256_MAX, I256_MIN, '-' + U256_MAX],
  // Out of range: reduced modulo 2^256.
  [(1n << 256n).toString(), (-(1n << 255n) - 1n).toString(), '1' + '0'.repeat(99), '-' + '9'.repeat(100)],
  ['héllo', '日本語', '🎵', 'a\u0000b', 'line\nbreak'],
  // Lengths around the node packing's 32-byte words.
  ['a'.repeat(31), 'b'.repeat(32), 'c'.repeat(33), 'd'.repeat(100), 'é'.repeat(50)],
  // A key call: space, library and content ids, a sealed record text and an authorisation token.
  ['ispc2RUoRe9eR2v33HARQUVSp1rYXzw1', 'ilib3ErteY6xV8LETsdkKLfe3MNz6eVr', 'iq__2J9ixx2kDNg3cPuX1eP9oGXLZtA7',
   'BFq1vDRGlXz3aT8sM0fHk+2WcY7pQ9rNe4uJbL6oKd5iXg1tAyCw/Zm8hVnU3jEs2RrOqIxP0f7TlaG9DkHbYcWeM1u==', 'atxsjc4Lx2Tq'],
  // Addresses with a time stamp, and a report call of a ticket definition.
  ['0x3d6c75A5b56eE5C3613fAc4eC49b3Cef8A21C2D4', '0x4252ae3e0f94cf2a09ddaec46da79ef1bace166c', '1750000000000'],
  ['iten4Rsk8K9kgPqC6dxJMx4pVFB1jH4c', 'tkt_0001', 'report', '[]', '1750000000123'],
  // Values that are not texts, in their default text form.
  [5, -3, 0, true, false],
];

const entries = [];
for (const params of LISTS) for (const packing of ['node', 'client']) entries.push(sign(KEY, params, packing));
const out = { key: KEY, entries };
fs.writeFileSync(path.join(__dirname, 'hash_params.json'), JSON.stringify(out, null, 1) + '\n');
