// Writes the KMS test vectors (kms.txt) from an independent implementation: secp256k1 from @noble/curves,
// SHA-2, HMAC and Keccak from @noble/hashes, AES-CBC from @noble/ciphers, BLS12-381 G2 from @noble/curves.
// Run once after `npm ci` in this folder: node kms.mjs. The output is committed; the C++ tests read it.
// Randomness comes from a fixed seed, so a second run writes the same file.
import { writeFileSync } from 'node:fs';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { bls12_381 } from '@noble/curves/bls12-381.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { cbc } from '@noble/ciphers/aes.js';

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const big = (b) => BigInt('0x' + (hex(b) || '0'));
const be = (v, n) => Uint8Array.from(Buffer.from(v.toString(16).padStart(n * 2, '0'), 'hex'));
const cat = (...xs) => Uint8Array.from(Buffer.concat(xs.map((x) => Buffer.from(x))));
const field = (b) => (b.length === 0 ? '-' : hex(b));
const mod = (a, m) => ((a % m) + m) % m;

let counter = 0;
function randBytes(n) {
  let out = new Uint8Array(0);
  while (out.length < n) out = cat(out, sha256(enc.encode(`vynhub kms ${counter++}`)));
  return out.subarray(0, n);
}

const Point = secp256k1.Point;
const p = Point.Fp.ORDER, n = Point.Fn.ORDER;
const randScalar = () => mod(big(randBytes(32)), n - 1n) + 1n;
function powMod(b, e, m) {
  let r = 1n;
  b = mod(b, m);
  for (; e > 0n; e >>= 1n, b = (b * b) % m) if (e & 1n) r = (r * b) % m;
  return r;
}

// Identity to point: x = SHA-256(id) mod p, x + 1 until x^3 + 7 is a square; the even root. Also the number
// of increments, so the file shows that the loop is exercised.
function hashToPoint(id) {
  let x = mod(big(sha256(id)), p);
  for (let tries = 0; ; tries++, x = mod(x + 1n, p)) {
    const rhs = mod(x * x * x + 7n, p);
    let y = powMod(rhs, (p + 1n) / 4n, p);
    if ((y * y) % p !== rhs) continue;
    if (y & 1n) y = p - y;
    return { point: Point.fromAffine({ x, y }), tries };
  }
}
const uncompressed = (P) => P.toBytes(false);
const kdf = (s) => sha256(cat(s, [0, 0, 0, 1]));

const lines = [
  '# KMS vectors (kms.mjs):',
  '#   kmskey <d>                                      the KMS private key of the lines below',
  '#   h2p <identity> <point> <increments>              identity hashed to a point, 65 bytes uncompressed',
  '#   item <ephemeral u> <plain> <item text>           a KMS item for the KMS key (Base64 of V || T || C)',
  '#   issuer <issuer> <issuer private key>',
  '#   extuser <issuer> <user identity> <private key> <address>',
  '#   symkey <identity> <key>',
  '#   nodepack <packing> <keccak> <param>...           the parameters as hex, "-" for the empty text',
  '#   clientpack <packing> <keccak> <param>...',
  '#   conk <kp__ text> <item text> <ktpk target text> <ktre text> <kpsy text>',
];
const put = (note, line) => lines.push(`# ${note}`, line);

// ---- identities to points
for (const id of ['', 'alice', 'Alice', 'https://accounts.example.com/', 'user@example.com']) {
  const { point, tries } = hashToPoint(enc.encode(id));
  put(`"${id}"`, `h2p ${field(enc.encode(id))} ${hex(uncompressed(point))} ${tries}`);
}
for (let i = 0, shown = 0; shown < 2; i++) {
  const id = enc.encode(`identity-${i}`);
  const { point, tries } = hashToPoint(id);
  if (tries === 0) continue;
  put(`"identity-${i}" needs ${tries} increment(s)`, `h2p ${hex(id)} ${hex(uncompressed(point))} ${tries}`);
  shown++;
}

// ---- KMS items
const d = randScalar();
const W = Point.BASE.multiply(d);
lines.push(`kmskey ${hex(be(d, 32))}`);
function kmsItem(plain, u) {
  const V = uncompressed(Point.BASE.multiply(u));
  const Z = be(W.multiply(u).toAffine().x, 32);
  const K = sha256(cat(V, Z, [0, 0, 0, 1]));
  const C = cbc(K.subarray(0, 16), new Uint8Array(16)).encrypt(plain);
  const T = hmac(sha256, K.subarray(16, 32), cat(C, new Uint8Array(8))).subarray(0, 16);
  return Buffer.from(cat(V, T, C)).toString('base64');
}
for (const len of [1, 15, 16, 17, 64, 300]) {
  const u = randScalar(), plain = randBytes(len);
  put(`${len}-byte plain text`, `item ${hex(be(u, 32))} ${hex(plain)} ${kmsItem(plain, u)}`);
}
{
  const u = randScalar();
  const plain = enc.encode('{"issuer":"https://accounts.example.com/","claims":{"groups":["editors"],"n":1}}');
  put('a JWT-verifier configuration', `item ${hex(be(u, 32))} ${hex(plain)} ${kmsItem(plain, u)}`);
}

// ---- issuer, outside-user and symmetric keys
const identityKey = (id, mult) => mod(big(kdf(uncompressed(mult(hashToPoint(id).point)))), n);
const issuerKey = (iss) => identityKey(iss, (P) => P.multiply(d));
for (const iss of ['', 'https://accounts.example.com/']) {
  put(`issuer "${iss}"`, `issuer ${field(enc.encode(iss))} ${hex(be(issuerKey(enc.encode(iss)), 32))}`);
}
for (const [iss, user] of [['https://accounts.example.com/', 'user-1'], ['https://accounts.example.com/', 'User-1'],
                           ['', 'someone']]) {
  const ik = issuerKey(enc.encode(iss));
  const uk = identityKey(enc.encode(user), (P) => P.multiply(ik));
  const addr = keccak_256(uncompressed(Point.BASE.multiply(uk)).subarray(1)).subarray(12);
  put(`user "${user}" of issuer "${iss}"`,
      `extuser ${field(enc.encode(iss))} ${hex(enc.encode(user))} ${hex(be(uk, 32))} ${hex(addr)}`);
}
for (const id of ['otp-1', 'OTP-1', '']) {
  const S = uncompressed(hashToPoint(enc.encode(id)).point.multiply(d));
  put(`symmetric key of "${id}"`, `symkey ${field(enc.encode(id))} ${hex(kdf(S))}`);
}

// ---- parameter packings
const word = (v) => be(mod(v, 1n << 256n), 32);
function nodePack(params) {
  const bs = params.map((s) => enc.encode(s));
  const head = [];
  const tails = [];
  let offset = 32 * bs.length;
  for (const b of bs) {
    head.push(word(BigInt(offset)));
    const padded = cat(b, new Uint8Array((32 - (b.length % 32)) % 32));
    tails.push(word(BigInt(b.length)), padded);
    offset += 32 + padded.length;
  }
  return cat(...head, ...tails);
}
function clientPack(params) {
  return cat(...params.map((s) => (/^[+-]?[0-9]+$/.test(s) ? word(BigInt(s)) : enc.encode(s))));
}
const packs = [
  [],
  ['a', ''],
  ['ispc2RUoRe9eR2v33HARQUVSp1rYXzw1', 'ilib3ErteY6xV8LETsdkKLfe3MNz6eVr', 'iq__2J9ixx2kDNg3cPuX1eP9oGXLZtA7',
   'kp__' + 'x'.repeat(40), 'ascsj_token'],
  ['x'.repeat(32), 'y'.repeat(33), '12', '-1'],
  ['5', 'abc'],
  ['-1'],
  ['007', '+7', '0x10', '1_000', '115792089237316195423570985008687907853269984665640564039457584007913129639937'],
  ['12'], ['1', '2'], ['ab'], ['a', 'b'],
];
for (const ps of packs) {
  const np = nodePack(ps), cp = clientPack(ps);
  const fields = ps.map((s) => field(enc.encode(s))).join(' ');
  put(`node packing of ${JSON.stringify(ps)}`, `nodepack ${field(np)} ${hex(keccak_256(np))} ${fields}`.trimEnd());
  put(`client packing of ${JSON.stringify(ps)}`, `clientpack ${field(cp)} ${hex(keccak_256(cp))} ${fields}`.trimEnd());
}

// ---- a content-key record end to end: its KMS item, a target key and the re-encryption key
const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58(b) {
  let v = big(b), s = '';
  while (v > 0n) {
    s = ALPHABET[Number(v % 58n)] + s;
    v /= 58n;
  }
  for (const x of b) {
    if (x !== 0) break;
    s = '1' + s;
  }
  return s;
}
const kid = (prefix, bytes) => prefix + base58(bytes);
{
  const r = bls12_381.fields.Fr.ORDER;
  const G2 = bls12_381.G2.Point;
  const g2enc = (Q) => {
    const { x, y } = Q.toAffine();
    return cat(be(x.c0, 48), be(x.c1, 48), be(y.c0, 48), be(y.c1, 48));
  };
  const secret = randBytes(48);
  const s = mod(big(secret), r);
  const tsk = mod(big(randBytes(32)), r - 1n) + 1n;
  const target = G2.BASE.multiply(tsk);
  const rk = target.multiply(powMod(s, r - 2n, r));
  const symm = kid('kpsy', randBytes(32));
  const record = JSON.stringify({
    symm_key: symm,
    secret_key: kid('kpsk', secret),
    public_key: kid('kppk', cat([4], g2enc(G2.BASE.multiply(s)))),
  });
  const ktpk = kid('ktpk', cat([4], g2enc(target)));
  const ktre = kid('ktre', enc.encode(JSON.stringify({ block_size: 1000000, key_bytes: kid('kreb', cat([4], g2enc(rk))) })));
  const item = kmsItem(enc.encode(record), randScalar());
  put('record without block size, space or content', `conk ${kid('kp__', enc.encode(record))} ${item} ${ktpk} ${ktre} ${symm}`);
}

writeFileSync(new URL('./kms.txt', import.meta.url), lines.join('\n') + '\n');
