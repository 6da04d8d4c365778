// Writes the alt_bn128 and BLS12-381 test vectors (bn256.txt, bls12381.txt) from an independent implementation.
// Run once after `npm ci` in this folder: node curves.mjs. The output is committed; the C++ tests read it.
// Randomness comes from a fixed seed, so a second run writes the same files.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { bn254 } from '@noble/curves/bn254.js';
import { bls12_381 } from '@noble/curves/bls12-381.js';

let counter = 0;
function randBig(bytes) {
  let out = Buffer.alloc(0);
  while (out.length < bytes) {
    out = Buffer.concat([out, createHash('sha256').update(`vynhub curves ${counter++}`).digest()]);
  }
  return BigInt('0x' + out.subarray(0, bytes).toString('hex'));
}
const hex = (v, bytes) => v.toString(16).padStart(bytes * 2, '0');
const mod = (a, m) => ((a % m) + m) % m;
function invMod(a, m) {
  let [r0, r1, s0, s1] = [mod(a, m), m, 1n, 0n];
  while (r1 !== 0n) {
    const q = r0 / r1;
    [r0, r1] = [r1, r0 - q * r1];
    [s0, s1] = [s1, s0 - q * s1];
  }
  if (r0 !== 1n) throw new Error('no inverse');
  return mod(s0, m);
}
// k * P as plain double-and-add on the integer k: right for any point of the curve, in the subgroup or not.
function mulPlain(P, k) {
  let r = P.constructor.ZERO;
  for (let i = BigInt(k.toString(2).length) - 1n; i >= 0n; i--) {
    r = r.double();
    if ((k >> i) & 1n) r = r.add(P);
  }
  return r;
}

// ---- alt_bn128: precompile inputs and outputs (EVM encoding: 32-byte words, Fp2 as imaginary then real).
{
  const { Fp, Fp2, Fp12 } = bn254.fields;
  const p = Fp.ORDER, n = bn254.fields.Fr.ORDER;
  const G1 = bn254.G1.Point, G2 = bn254.G2.Point;
  const g1 = (P) => (P.is0() ? '00'.repeat(64) : hex(P.toAffine().x, 32) + hex(P.toAffine().y, 32));
  const g2 = (Q) => {
    if (Q.is0()) return '00'.repeat(128);
    const { x, y } = Q.toAffine();
    return hex(x.c1, 32) + hex(x.c0, 32) + hex(y.c1, 32) + hex(y.c0, 32);
  };
  const word = (v) => hex(v, 32);
  const lines = ['# alt_bn128 precompiles: <add|mul|pairing> <input hex or -> <output hex | error>'];
  const put = (op, input, output, note) => lines.push(`# ${note}`, `${op} ${input || '-'} ${output}`);
  const rs = () => mod(randBig(32), n - 1n) + 1n;

  const a = rs(), b = rs(), c = rs();
  const A = mulPlain(G1.BASE, a), B = mulPlain(G1.BASE, b);
  put('add', g1(G1.BASE) + g1(G1.BASE), g1(G1.BASE.double()), 'G + G');
  put('add', g1(A) + g1(B), g1(A.add(B)), 'aG + bG');
  put('add', g1(B) + g1(mulPlain(G1.BASE, c)), g1(B.add(mulPlain(G1.BASE, c))), 'bG + cG');
  put('add', g1(A) + g1(A.negate()), g1(G1.ZERO), 'P + (-P) is the point at infinity');
  put('add', g1(A) + g1(A), g1(A.double()), 'P + P doubles');
  put('add', g1(G1.ZERO) + g1(B), g1(B), 'infinity + P');
  put('add', g1(B), g1(B), 'short input: the missing second point reads as infinity');
  put('add', '', g1(G1.ZERO), 'empty input');
  put('add', g1(A) + g1(B) + 'ff'.repeat(40), g1(A.add(B)), 'bytes past 128 are ignored');
  put('add', word(1n) + word(3n) + g1(B), 'error', 'first point off the curve');
  put('add', g1(B) + word(1n) + word(3n), 'error', 'second point off the curve');
  put('add', word(p + 1n) + word(2n) + g1(B), 'error', 'x = p + 1 (1 + p is not canonical)');
  put('add', g1(B) + word(0n) + word(p), 'error', 'y = p');

  const P = mulPlain(G1.BASE, rs());
  const k1 = randBig(32), k2 = mod(randBig(32), n);
  put('mul', g1(G1.BASE) + word(2n), g1(G1.BASE.double()), 'G * 2');
  put('mul', g1(P) + word(k1), g1(mulPlain(P, mod(k1, n))), 'P * k, k a full 256-bit number');
  put('mul', g1(P) + word(k2), g1(mulPlain(P, k2)), 'P * k, k below n');
  put('mul', g1(P) + word(0n), g1(G1.ZERO), 'P * 0');
  put('mul', g1(P) + word(n), g1(G1.ZERO), 'P * n');
  put('mul', g1(P) + word(n - 1n), g1(P.negate()), 'P * (n - 1)');
  put('mul', g1(P) + word((1n << 256n) - 1n), g1(mulPlain(P, mod((1n << 256n) - 1n, n))), 'P * (2^256 - 1)');
  put('mul', g1(G1.ZERO) + word(k2), g1(G1.ZERO), 'infinity * k');
  put('mul', g1(P) + word(k1).slice(0, 32), g1(mulPlain(P, mod((k1 >> 128n) << 128n, n))),
      'short input: the scalar is padded on the right');
  put('mul', g1(P), g1(G1.ZERO), 'no scalar: 0');
  put('mul', g1(P) + word(k2) + 'ab'.repeat(20), g1(mulPlain(P, k2)), 'bytes past 96 are ignored');
  put('mul', word(1n) + word(3n) + word(2n), 'error', 'point off the curve');
  put('mul', word(p) + word(0n) + word(2n), 'error', 'x = p');

  // Pairing checks: the product of e(P_i, Q_i) is 1.
  const check = (pairs) => {
    const live = pairs.filter(([P1, Q1]) => !P1.is0() && !Q1.is0());
    if (live.length === 0) return true;
    return Fp12.eql(bn254.pairingBatch(live.map(([g, h]) => ({ g1: g, g2: h }))), Fp12.ONE);
  };
  const pairing = (pairs, note) => {
    put('pairing', pairs.map(([P1, Q1]) => g1(P1) + g2(Q1)).join(''), word(check(pairs) ? 1n : 0n), note);
  };
  const x = rs(), y = rs();
  const xG1 = mulPlain(G1.BASE, x), yG2 = mulPlain(G2.BASE, y), xyG1 = mulPlain(G1.BASE, mod(x * y, n));
  pairing([], 'empty input');
  pairing([[G1.BASE, G2.BASE]], 'e(G1, G2) alone');
  pairing([[xG1, yG2], [xyG1.negate(), G2.BASE]], 'e(xG1, yG2) e(-xyG1, G2)');
  pairing([[xG1, yG2], [xyG1, G2.BASE]], 'e(xG1, yG2) e(xyG1, G2)');
  pairing([[G1.BASE, yG2], [xG1, yG2], [mulPlain(G1.BASE, mod(-(x + 1n), n)), yG2]],
          'e(G1, Q) e(xG1, Q) e(-(x + 1)G1, Q)');
  pairing([[xG1, G2.BASE], [G1.BASE, mulPlain(G2.BASE, mod(-x, n))]], 'e(xG1, G2) e(G1, -xG2)');
  pairing([[G1.ZERO, yG2]], 'G1 point at infinity');
  pairing([[xG1, G2.ZERO]], 'G2 point at infinity');
  pairing([[xG1, G2.ZERO], [xG1, yG2], [xG1.negate(), yG2]], 'infinity pair then a cancelling pair');
  const good = g1(xG1) + g2(yG2);
  const words = (s) => s.match(/.{64}/g);
  const bad = (w, i, v) => { const c = words(w); c[i] = v; return c.join(''); };
  put('pairing', good.slice(0, 382), 'error', 'length 191');
  put('pairing', good + '00', 'error', 'length 193');
  put('pairing', bad(good, 5, word(mod(BigInt('0x' + words(good)[5]) + 1n, p))), 'error', 'G2 point off the twist');
  put('pairing', bad(good, 2, word(BigInt('0x' + words(good)[2]) + p)), 'error', 'G2 coordinate above p');
  put('pairing', bad(good, 0, word(BigInt('0x' + words(good)[0]) + p)), 'error', 'G1 coordinate above p');
  put('pairing', word(1n) + word(3n) + g2(G2.ZERO), 'error', 'G1 point off the curve beside a G2 infinity');
  // A point of the twist outside the order-n subgroup.
  const bTwist = G2.CURVE().b;
  let Z;
  for (;;) {
    const zx = { c0: mod(randBig(32), p), c1: mod(randBig(32), p) };
    const rhs = Fp2.add(Fp2.mul(Fp2.sqr(zx), zx), bTwist);
    let zy;
    try { zy = Fp2.sqrt(rhs); } catch { continue; }
    if (zy === undefined || !Fp2.eql(Fp2.sqr(zy), rhs)) continue;
    Z = new G2(zx, zy, Fp2.ONE);
    if (!Z.isTorsionFree()) break;
  }
  put('pairing', g1(xG1) + g2(Z), 'error', 'G2 point on the twist but outside the subgroup');
  put('pairing', g1(G1.ZERO) + g2(Z), 'error', 'the same beside a G1 infinity');
  writeFileSync(new URL('./bn256.txt', import.meta.url), lines.join('\n') + '\n');
}

// ---- BLS12-381 G2: encoding x.a x.b y.a y.b (real part first), 48 bytes big-endian each.
{
  const { Fp2 } = bls12_381.fields;
  const p = bls12_381.fields.Fp.ORDER, r = bls12_381.fields.Fr.ORDER;
  const G2 = bls12_381.G2.Point;
  const enc = (Q) => {
    if (Q.is0()) return '00'.repeat(192);
    const { x, y } = Q.toAffine();
    return hex(x.c0, 48) + hex(x.c1, 48) + hex(y.c0, 48) + hex(y.c1, 48);
  };
  const lines = [
    '# BLS12-381 G2 vectors:',
    '#   g2mul <k, 32 bytes> <k * generator>',
    '#   g2add <a> <b> <a + b>',
    '#   subgroup <point on the twist> <1 | 0>  (in the order-r subgroup)',
    '#   offcurve <192 bytes that are no point of the twist>',
    '#   reenc <s, 48 bytes> <T> <(s^-1 mod r) * T>',
  ];
  const put = (note, line) => lines.push(`# ${note}`, line);
  const rs = () => mod(randBig(32), r - 1n) + 1n;
  for (const [k, note] of [[1n, 'generator'], [2n, '2G'], [3n, '3G'], [rs(), 'random'], [rs(), 'random'],
                           [r - 1n, '(r - 1)G = -G']]) {
    put(note, `g2mul ${hex(k, 32)} ${enc(mulPlain(G2.BASE, k))}`);
  }
  const A = mulPlain(G2.BASE, rs()), B = mulPlain(G2.BASE, rs());
  put('a + b', `g2add ${enc(A)} ${enc(B)} ${enc(A.add(B))}`);
  put('a + a', `g2add ${enc(A)} ${enc(A)} ${enc(A.double())}`);
  put('a + (-a) is the point at infinity (all zero)', `g2add ${enc(A)} ${enc(A.negate())} ${'00'.repeat(192)}`);
  // Points of the twist y^2 = x^3 + 4(1 + i) outside the subgroup.
  const b = Fp2.fromBigTuple([4n, 4n]);
  const off = [];
  while (off.length < 2) {
    const x = { c0: mod(randBig(48), p), c1: mod(randBig(48), p) };
    const rhs = Fp2.add(Fp2.mul(Fp2.sqr(x), x), b);
    let y;
    try { y = Fp2.sqrt(rhs); } catch { continue; }
    if (y === undefined || !Fp2.eql(Fp2.sqr(y), rhs)) continue;
    const Z = new G2(x, y, Fp2.ONE);
    if (!Z.isTorsionFree()) off.push(Z);
  }
  put('a point outside the subgroup', `subgroup ${enc(off[0])} 0`);
  put('a point of the subgroup', `subgroup ${enc(A)} 1`);
  const ya = A.toAffine().y;
  const broken = enc(A).slice(0, 192 * 2 - 2) + ((Number(ya.c1 & 0xffn) ^ 1).toString(16).padStart(2, '0'));
  put('y changed in its last bit', `offcurve ${broken}`);
  put('all zero (the point at infinity has no encoding here)', `offcurve ${'00'.repeat(192)}`);
  put('x.a = p', `offcurve ${hex(p, 48)}${enc(A).slice(96)}`);
  const reenc = (s, T, note) => {
    const k = invMod(mod(s, r), r);
    put(note, `reenc ${hex(s, 48)} ${enc(T)} ${enc(mulPlain(T, k))}`);
  };
  reenc(randBig(48), mulPlain(G2.BASE, rs()), 's random 48 bytes (above r), T in the subgroup');
  reenc(randBig(48), mulPlain(G2.BASE, rs()), 's random 48 bytes, T in the subgroup');
  reenc(1n, B, 's = 1: rk = T');
  reenc(r + 1n, B, 's = r + 1 reduces to 1');
  reenc(randBig(48), off[1], 'T outside the subgroup: plain multiplication by the integer s^-1 mod r');
  writeFileSync(new URL('./bls12381.txt', import.meta.url), lines.join('\n') + '\n');
}
