// How a client signs the daemon's signed vyn calls, done with ethers.js's own encoders and wallet: the
// parameters are packed, hashed with Keccak-256 and the hash is signed as it is (no message prefix); the
// signature (r ‖ s ‖ v, v being 27 or 28) goes after the parameters as one more text.
//
//   node packing:   the texts ABI-encoded as arguments of type `string` (AbiCoder.encode, no selector);
//   client packing: solidityPacked, a text that is a whole decimal integer ([+-]?[0-9]+) as `uint256`
//                   (`int256` when negative), any other text as `string`.
//
// Parameters are texts; a number (a safe integer), a bigint or a truth value is first written in its
// default text form (decimal, "true", "false"), as the daemon does.
//
// As a program it reads one request, or an array of them, as JSON on standard input, or takes one from its
// arguments, and writes JSON:
//
//   echo '{"key":"0x…","packing":"client","params":["a","12"]}' | node vyn_signing.js
//   node vyn_signing.js --key 0x… --packing node [--url http://… --method vyn_getSymmetricKey] -- a 12
//
// Each answer holds params, packing, packed, hash, signature and signer. With a url and a method the
// signed parameters are also posted as that JSON-RPC call through ethers' JsonRpcProvider, and the answer
// gains the call's "result" or its "error" (the node's message).
'use strict';
const { parseArgs } = require('node:util');
const { ethers } = require('ethers');

const TWO_256 = 1n << 256n;
const INT256_MIN = -(1n << 255n);
const DECIMAL = /^[+-]?[0-9]+$/;

// The default text form of one parameter.
function paramText(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number' && Number.isSafeInteger(v)) return String(v);
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  throw new TypeError(`parameter ${JSON.stringify(v)} has no text form`);
}

// The type and value under which solidityPacked writes one text of the client packing. A decimal integer
// is packed as its value modulo 2^256. ethers refuses a uint256 of 2^256 or more and an int256 below
// -2^255, so such a value is reduced first and packed as the uint256 of the same 32 bytes; every other
// integer goes to ethers as it is.
function clientType(text) {
  if (!DECIMAL.test(text)) return ['string', text];
  const v = BigInt(text);
  if (v >= 0n && v < TWO_256) return ['uint256', v];
  if (v < 0n && v >= INT256_MIN) return ['int256', v];
  return ['uint256', ((v % TWO_256) + TWO_256) % TWO_256];
}

// The packed bytes of the parameters, as 0x-hex.
function pack(params, packing) {
  const texts = params.map(paramText);
  if (packing === 'node') return ethers.AbiCoder.defaultAbiCoder().encode(texts.map(() => 'string'), texts);
  if (packing === 'client') {
    const typed = texts.map(clientType);
    return ethers.solidityPacked(typed.map((t) => t[0]), typed.map((t) => t[1]));
  }
  throw new TypeError(`packing must be "node" or "client", not ${JSON.stringify(packing)}`);
}

// Packs, hashes and signs: { params, packing, packed, hash, signature, signer }.
function sign(key, params, packing) {
  const packed = pack(params, packing);
  const hash = ethers.keccak256(packed);
  const wallet = new ethers.Wallet(key);
  const signature = wallet.signingKey.sign(hash).serialized;
  return { params, packing, packed, hash, signature, signer: wallet.address };
}

// The node's message of a failed call, else the client's own.
function errorText(e) {
  return e?.error?.message ?? e?.info?.error?.message ?? e?.shortMessage ?? e?.message ?? String(e);
}

// sign, then, with url and method, the call with the signature as its last parameter.
async function run(req) {
  const out = sign(req.key, req.params ?? [], req.packing);
  if (!req.url) return out;
  if (!req.method) throw new TypeError('a call needs a method');
  const provider = new ethers.JsonRpcProvider(req.url, undefined, { staticNetwork: true, batchMaxCount: 1 });
  try {
    out.result = await provider.send(req.method, [...out.params.map(paramText), out.signature]);
  } catch (e) {
    out.error = errorText(e);
  } finally {
    provider.destroy();
  }
  return out;
}

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
}

async function main(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    options: { key: { type: 'string' }, packing: { type: 'string' }, url: { type: 'string' }, method: { type: 'string' } },
    allowPositionals: true,
  });
  let answer;
  if (values.key !== undefined) {
    answer = await run({ ...values, params: positionals });
  } else {
    const req = JSON.parse(await readStdin());
    answer = Array.isArray(req) ? await Promise.all(req.map(run)) : await run(req);
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`vyn_signing: ${e.message}\n`);
    process.exitCode = 1;
  });
}

module.exports = { paramText, pack, sign, run };
