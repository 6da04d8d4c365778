// Calls that run once, on two builds of the node in turns (OLD, NEW, OLD, NEW, ...), each case on a fresh
// `vynhubd start dev` (HTTP on 127.0.0.1:8545, the endpoint ExternalCall calls) held with its clients to the
// processors CPUS:
//   reads    eth_call of blake2f's compression (precompile 9) with rounds for about 40, 60 and 200 ms of processor
//            time (calibrated once on NEW by one call), by 8 and 32 clients each looping READ_SECS: answers, time-outs
//            ("execution aborted"), other errors, latency, and the node's processor time per answer beside one
//            call's own (three calls one after another on the same node, before the rows);
//   outside  a contract whose view forwards its call data to ExternalCall (0x..fd, callUint of an address without
//            code at block 0, through the node's own endpoint), by 1, 8, 16 and 64 clients looping OUTSIDE_SECS,
//            even ones with eth_call and odd ones with eth_estimateGas: answers, refusals ("too many external calls
//            in flight"), time-outs, latency; beside them light_probe.js (eth_blockNumber every 100 ms, and its other
//            light calls);
//   nested   the same contract asked to forward, through ExternalCall and the node's own endpoint, to itself, which
//            forwards to callUint: an outside call nested in an outside call, by NESTED_CLIENTS looping OUTSIDE_SECS:
//            answers, refusals, time-outs;
//   waiting  callers of ExternalCall (the precompile itself) whose endpoint accepts the connection and never
//            answers (a listener of this script on 127.0.0.1:8545, the node on 8546), by WAIT_CALLERS looping
//            WAIT_SECS, each call waiting to its time limit; beside them light_probe.js: the light calls' latency,
//            the callers' time-outs and refusals ("server busy").
// With READ_PROBE=1 the reads rows run light_probe.js beside them too (GraphQL needs NODE_ARGS="--graphql").
// Every request goes to 127.0.0.1, each client stops at its deadline (or MAX_PER_CLIENT requests), a request is
// given up after 30 s, and each node is stopped at the end of its case.
// Usage: OLD=/path/old/vynhubd NEW=/path/new/vynhubd node bench/vynhubd/run_once.js   (needs tests/clients' npm packages)
// Environment: ROUNDS (2: turns of OLD and NEW), CASES ("reads,outside"), CPUS ("0,1"), READ_MS ("40,60,200"),
// BLAKE_ROUNDS (rounds per READ_MS entry, instead of the calibration), READ_CLIENTS ("8,32"), READ_SECS (20),
// OUTSIDE_CLIENTS ("1,8,16,64"), OUTSIDE_SECS (15), NESTED_CLIENTS ("4,32"), WAIT_CALLERS ("250,300,512"), WAIT_SECS (15), MAX_PER_CLIENT (100000), NODE_ARGS (more flags for start, e.g.
// "--rpc-workers 40"), JSON_OUT (a file for every row as JSON). Port 8545 must be free.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');
const dev = require('./dev_node.js');

const env = process.env;
const list = (v, d) => (v || d).split(',').filter(Boolean);
const cpus = env.CPUS || '0,1';
const PORT = 8545;
const URL_ = `http://127.0.0.1:${PORT}`;
const BLAKE2F = '0x0000000000000000000000000000000000000009';
const blakeIn = (rounds) => '0x' + rounds.toString(16).padStart(8, '0') + '11'.repeat(64 + 128 + 16) + '01';
// Forwards its call data to 0x..fd by STATICCALL and returns (or reverts with) what it answered:
//   CALLDATACOPY(0, 0, CALLDATASIZE)  STATICCALL(GAS, 0xfd, 0, CALLDATASIZE, 0, 0)
//   RETURNDATACOPY(0, 0, RETURNDATASIZE)  JUMPI(ok)  REVERT(0, RETURNDATASIZE)  ok: RETURN(0, RETURNDATASIZE)
const FORWARD_CODE = '366000600037' + '6000600036600060fd5afa' + '3d600060003e' +
                     '601e57' + '3d6000fd' + '5b3d6000f3';
const FORWARD_INIT = '0x61' + (FORWARD_CODE.length / 2).toString(16).padStart(4, '0') + '80600c6000396000f3' + FORWARD_CODE;
// keccak256("callUint(string,address,uint256,bytes)")[0..4], name (unused), target, block 0, no call data.
const CALL_UINT = '2bc95f6a';
const TARGET = '00000000000000000000000000000000000000fa';
const OUTSIDE_IN = '0x' + CALL_UINT + '00'.repeat(32) + '00'.repeat(12) + TARGET + '00'.repeat(32);
const CHAIN_ID = 955101n;

// ---- the clients' side: node run_once.js --clients '{"secs":..,"jobs":[{"n":..,"label":..,"body":..}]}' ----
function clients(cfg) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1000 });
  const end = Date.now() + cfg.secs * 1000;
  const send = (body) => new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
    const req = http.request({ host: '127.0.0.1', port: cfg.port || PORT, path: '/', method: 'POST', agent,
                               headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
                             (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString();
        let error = res.statusCode === 200 ? null : `HTTP ${res.statusCode}`;
        try { const a = JSON.parse(text); if (a.error) error = a.error.message; } catch (e) { error = error || 'unreadable answer'; }
        resolve({ ms: ms(), error });
      });
    });
    req.setTimeout(30000, () => req.destroy(new Error('no answer in 30 s')));
    req.on('error', (e) => resolve({ ms: ms(), error: e.message }));
    req.end(body);
  });
  const out = {};
  const loops = [];
  for (const job of cfg.jobs) {
    const r = out[job.label] = { lat: [], errors: {} };
    for (let i = 0; i < job.n; i++) loops.push((async () => {
      for (let k = 0; k < cfg.max && Date.now() < end; k++) {
        const a = await send(job.body);
        r.lat.push(a.ms);
        if (a.error) r.errors[a.error] = (r.errors[a.error] || 0) + 1;
      }
    })());
  }
  return Promise.all(loops).then(() => {
    for (const r of Object.values(out)) {
      const s = r.lat.sort((a, b) => a - b);
      const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] || 0;
      Object.assign(r, { n: s.length, p50: at(0.5), p99: at(0.99), max: s[s.length - 1] || 0 });
      delete r.lat;
    }
    console.log(JSON.stringify(out));
  });
}

// Runs a script of this folder in a process of its own, held to the same processors as the node; its last line
// of output is JSON.
function pinned(script, args) {
  const p = spawn('taskset', ['-c', cpus, process.execPath, path.join(__dirname, script), ...args]);
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => process.stderr.write(d));
  return new Promise((resolve, reject) => p.on('exit', (code) => {
    if (code !== 0) return reject(new Error(`${script} exited with ${code}`));
    resolve(JSON.parse(out.trim().split('\n').pop()));
  }));
}

const body = (method, params) => JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
const readBody = (rounds) => body('eth_call', [{ to: BLAKE2F, data: blakeIn(rounds) }, 'latest']);
const kinds = (errors) => {
  const k = { timeouts: 0, refusals: 0, other: {} };
  for (const [m, n] of Object.entries(errors)) {
    if (/execution aborted/.test(m)) k.timeouts += n;
    else if (/too many external calls/.test(m)) k.refusals += n;
    else k.other[m] = n;
  }
  return k;
};
const fmt = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));

async function withNode(bin, fn, port = PORT) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vynhubd-once-'));
  const args = ['--port', '0', '--vynport', '0', ...(env.NODE_ARGS || '').split(' ').filter(Boolean)];
  const node = await dev.startNode(dir, port, { bin, cpus, args });
  node.port = port;
  try {
    // A fresh node spends its first second or so on its own start; the rows begin once it idles (under 30 ms
    // of processor time in a second), or after 10 s.
    for (let i = 0; i < 10; i++) {
      const c0 = dev.cpuSecs(node.child.pid);
      await dev.sleep(1000);
      if (dev.cpuSecs(node.child.pid) - c0 < 0.03) break;
    }
    return await fn(node);
  } finally {
    await dev.stopNode(node);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// One call's processor time on the node (three in a row, averaged) and its latency.
async function alone(node, b, times = 3) {
  const c0 = dev.cpuSecs(node.child.pid), t0 = Date.now();
  for (let i = 0; i < times; i++) {
    const r = await fetch(node.url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: b });
    const a = await r.json();
    if (a.error) throw new Error(`alone: ${a.error.message}`);
  }
  return { cpuMs: (dev.cpuSecs(node.child.pid) - c0) * 1000 / times, ms: (Date.now() - t0) / times };
}

async function row(node, secs, jobs, probe) {
  const load = os.loadavg()[0];
  const c0 = dev.cpuSecs(node.child.pid), w0 = Date.now();
  const runs = [pinned('run_once.js', ['--clients', JSON.stringify({ secs, port: node.port, jobs,
                                                                     max: Number(env.MAX_PER_CLIENT || 100000) })])];
  if (probe)
    runs.push(dev.sleep(1000).then(() => pinned('light_probe.js', [JSON.stringify({ url: node.url, secs: secs - 2,
      account: '0x' + TARGET, receipt: '0x' + '00'.repeat(32), logBlock: '0x0', logTopic: '0x' + '00'.repeat(32) })])));
  const [res, pr] = await Promise.all(runs);
  const cpu = dev.cpuSecs(node.child.pid) - c0;
  return { load, load1: os.loadavg()[0], cores: cpu / ((Date.now() - w0) / 1000), cpu, res, probe: pr };
}

async function reads(bin, tree, rounds, out) {
  await withNode(bin, async (node) => {
    const own = [];
    for (const r of rounds) own.push(await alone(node, readBody(r)));
    for (const [i, r] of rounds.entries())
      for (const n of list(env.READ_CLIENTS, '8,32').map(Number)) {
        const x = await row(node, Number(env.READ_SECS || 20), [{ n, label: 'eth_call', body: readBody(r) }],
                            env.READ_PROBE === '1');
        const a = x.res.eth_call, k = kinds(a.errors);
        const answers = a.n - Object.values(a.errors).reduce((s, v) => s + v, 0);
        const line = { case: 'reads', tree, rounds: r, ms: own[i], clients: n, answers, ...k, p50: a.p50, p99: a.p99,
                       max: a.max, cpuPerAnswer: answers ? x.cpu * 1000 / answers : null, cores: x.cores, load: x.load };
        out.push(line);
        console.log(`reads ${tree} ${(r / 1e6).toFixed(2)} M rounds (alone ${fmt(own[i].cpuMs)} ms cpu, ${fmt(own[i].ms)} ms) ` +
                    `${n} clients: answers ${answers} timeouts ${k.timeouts} other ${JSON.stringify(k.other)} p50 ` +
                    `${fmt(a.p50)} p99 ${fmt(a.p99)} max ${fmt(a.max)} ms; node ${line.cpuPerAnswer === null ? '-' :
                    fmt(line.cpuPerAnswer)} ms cpu/answer, ${x.cores.toFixed(2)} cores; load ${x.load.toFixed(1)}`);
        if (x.probe) printProbe(`reads ${tree} ${n} clients`, x.probe);
      }
  });
}

// The probe's light calls, one line each.
function printProbe(head, probe) {
  for (const [name, p] of Object.entries(probe))
    if (/GraphQL|getBalance|blockNumber/.test(name) && name.startsWith('http'))
      console.log(`${head}: probe ${name} n ${p.n} p50 ${fmt(p.p50)} p99 ${fmt(p.p99)} worst ${fmt(p.worst)} ms ` +
                  `errors ${JSON.stringify(p.errors)}`);
}

// The forwarding contract, deployed and checked; its address.
async function forwarder(node) {
  const { ethers } = require(path.join(__dirname, '../../tests/clients/node_modules/ethers'));
  const w = ethers.HDNodeWallet.fromPhrase(dev.MNEMONIC, '', "m/44'/60'/0'/0/0");
  const nonce = Number(await dev.rpc(node.url, 'eth_getTransactionCount', [w.address, 'pending']));
  const h = await dev.rpc(node.url, 'eth_sendRawTransaction', [await w.signTransaction({
    data: FORWARD_INIT, gasLimit: 200000n, gasPrice: 1000000000n, nonce, chainId: CHAIN_ID, type: 0 })]);
  let rc;
  for (let i = 0; !(rc = await dev.rpc(node.url, 'eth_getTransactionReceipt', [h])); i++) {
    if (i > 3000) throw new Error('the forwarding contract was not sealed in 60 s');
    await dev.sleep(20);
  }
  return rc.contractAddress;
}

async function nested(bin, tree, out) {
  await withNode(bin, async (node) => {
    const at = (await forwarder(node)).slice(2).toLowerCase();
    // callUint of the contract itself, its call data the outer call of callUint on TARGET.
    const data = '0x' + CALL_UINT + '00'.repeat(32) + '00'.repeat(12) + at + '00'.repeat(32) + OUTSIDE_IN.slice(2);
    const call = { to: '0x' + at, data, gas: '0x1e8480' };
    const first = await dev.rpc(node.url, 'eth_call', [call, 'latest']);
    if (BigInt(first) !== 100n) throw new Error(`the nested call answered ${first}`);
    for (const n of list(env.NESTED_CLIENTS, '4,32').map(Number)) {
      const x = await row(node, Number(env.OUTSIDE_SECS || 15), [{ n, label: 'eth_call', body: body('eth_call', [call, 'latest']) }]);
      const a = x.res.eth_call, k = kinds(a.errors);
      const answers = a.n - Object.values(a.errors).reduce((s, v) => s + v, 0);
      out.push({ case: 'nested', tree, clients: n, answers, ...k, p50: a.p50, p99: a.p99, max: a.max, load: x.load });
      console.log(`nested ${tree} ${n} clients: ${a.n} calls, answers ${answers} refusals ${k.refusals} timeouts ` +
                  `${k.timeouts} other ${JSON.stringify(k.other)} p50 ${fmt(a.p50)} p99 ${fmt(a.p99)} ms; load ${x.load.toFixed(1)}`);
    }
  });
}

async function waiting(bin, tree, out) {
  // The endpoint ExternalCall calls: it takes the connection and never answers.
  const held = [];
  const silent = net.createServer((s) => { held.push(s); s.on('error', () => {}); });
  await new Promise((resolve, reject) => { silent.on('error', reject); silent.listen(PORT, '127.0.0.1', resolve); });
  try {
    await withNode(bin, async (node) => {
      const call = { to: '0x00000000000000000000000000000000000000fd', data: OUTSIDE_IN };
      for (const n of list(env.WAIT_CALLERS, '250,300,512').map(Number)) {
        const x = await row(node, Number(env.WAIT_SECS || 15), [{ n, label: 'eth_call', body: body('eth_call', [call, 'latest']) }], true);
        const a = x.res.eth_call;
        const busy = Object.entries(a.errors).filter(([m]) => /server busy/.test(m)).reduce((s, [, v]) => s + v, 0);
        const k = kinds(a.errors);
        out.push({ case: 'waiting', tree, callers: n, calls: a.n, busy, ...k, probe: x.probe, load: x.load });
        console.log(`waiting ${tree} ${n} callers: ${a.n} calls, timeouts ${k.timeouts} busy ${busy} other ` +
                    `${JSON.stringify(Object.fromEntries(Object.entries(k.other).filter(([m]) => !/server busy/.test(m))))}; ` +
                    `load ${x.load.toFixed(1)}`);
        printProbe(`waiting ${tree} ${n} callers`, x.probe);
      }
    }, PORT + 1);
  } finally {
    for (const s of held) s.destroy();
    silent.close();
  }
}

async function outside(bin, tree, out) {
  await withNode(bin, async (node) => {
    const call = { to: await forwarder(node), data: OUTSIDE_IN, gas: '0x7530' };
    const first = await dev.rpc(node.url, 'eth_call', [call, 'latest']);
    if (BigInt(first) !== 100n) throw new Error(`the forwarding contract answered ${first}`);
    const jobs = (n) => [{ n: Math.ceil(n / 2), label: 'eth_call', body: body('eth_call', [call, 'latest']) },
                         { n: Math.floor(n / 2), label: 'eth_estimateGas', body: body('eth_estimateGas', [call]) }]
                         .filter((j) => j.n > 0);
    for (const n of list(env.OUTSIDE_CLIENTS, '1,8,16,64').map(Number)) {
      const x = await row(node, Number(env.OUTSIDE_SECS || 15), jobs(n), true);
      const p = x.probe['http eth_blockNumber'];
      for (const [label, a] of Object.entries(x.res)) {
        const k = kinds(a.errors);
        const answers = a.n - Object.values(a.errors).reduce((s, v) => s + v, 0);
        out.push({ case: 'outside', tree, clients: n, method: label, callers: jobs(n).find((j) => j.label === label).n,
                   answers, ...k, p50: a.p50, p99: a.p99, max: a.max, probe: p, cores: x.cores, load: x.load });
        console.log(`outside ${tree} ${n} clients, ${label}: answers ${answers} refusals ${k.refusals} timeouts ` +
                    `${k.timeouts} other ${JSON.stringify(k.other)} p50 ${fmt(a.p50)} p99 ${fmt(a.p99)} max ${fmt(a.max)} ms`);
      }
      console.log(`outside ${tree} ${n} clients: probe eth_blockNumber n ${p.n} p50 ${fmt(p.p50)} p99 ${fmt(p.p99)} ` +
                  `worst ${fmt(p.worst)} ms errors ${JSON.stringify(p.errors)}; node ${x.cores.toFixed(2)} cores; load ` +
                  `${x.load.toFixed(1)}`);
    }
  });
}

async function calibrate(bin, ms) {
  if (env.BLAKE_ROUNDS) return list(env.BLAKE_ROUNDS).map(Number);
  const probeRounds = 10000000;
  const one = await withNode(bin, (node) => alone(node, readBody(probeRounds), 1));
  const perMs = probeRounds / one.cpuMs;
  console.log(`calibration on NEW: ${probeRounds / 1e6} M rounds took ${fmt(one.cpuMs)} ms of the node's processor ` +
              `time (${fmt(one.ms)} ms): ${(perMs / 1000).toFixed(1)} k rounds a ms`);
  return ms.map((m) => Math.round(m * perMs / 1e5) * 1e5);
}

async function main() {
  const trees = { OLD: env.OLD, NEW: env.NEW };
  if (!trees.OLD || !trees.NEW) throw new Error('set OLD and NEW to the two vynhubd programs');
  const cases = list(env.CASES, 'reads,outside');
  console.log(`machine: ${os.cpus().length} cores, node and clients held to ${cpus}; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  const rounds = cases.includes('reads') ? await calibrate(trees.NEW, list(env.READ_MS, '40,60,200').map(Number)) : [];
  if (rounds.length) console.log(`rounds: ${rounds.join(', ')}`);
  const out = [];
  for (let turn = 0; turn < Number(env.ROUNDS || 2); turn++)
    for (const c of cases)
      for (const tree of ['OLD', 'NEW']) {
        console.log(`-- turn ${turn + 1}: ${c} on ${tree}`);
        if (c === 'reads') await reads(trees[tree], tree, rounds, out);
        else if (c === 'nested') await nested(trees[tree], tree, out);
        else if (c === 'waiting') await waiting(trees[tree], tree, out);
        else await outside(trees[tree], tree, out);
      }
  if (env.JSON_OUT) fs.writeFileSync(env.JSON_OUT, JSON.stringify(out, null, 1));
}

if (process.argv[2] === '--clients') clients(JSON.parse(process.argv[3])).then(() => process.exit(0));
else main().catch((e) => { console.error(e); process.exit(1); });
