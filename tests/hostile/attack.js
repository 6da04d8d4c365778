#!/usr/bin/env node
// An attacking client against a node on loopback (the development chain program): every weak point of the
// JSON-RPC endpoints under hostile load, while a separate process watches the node's memory (RSS) and how
// long eth_blockNumber takes.
//
//   node tests/hostile/attack.js [--strict] [--only a,b] path/to/vyn-devchain
//
// Cases: subscriptions (many on one WebSocket: no thread each, closing is quick), filters (unpolled filters and
// their results), slow (WebSocket subscribers that stop reading), logs (huge eth_getLogs answers, in
// parallel), calls (long eth_call and eth_estimateGas stopped by the time limit), connections (a flood of idle
// connections at the descriptor limit), journal (acknowledged transactions survive kill -9), keystore (a huge
// file in the key folder), quantity ("0X1").
//
// --strict holds eth_blockNumber to 50 ms and memory to the bounds of a quiet machine (run it by hand);
// without it the bounds are generous enough for a loaded two-core runner (the ctest form).
'use strict';
const { spawn, fork } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { ethers } = require('ethers');
const WebSocket = require('ws');

const KEY = '0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318';
const CHAIN_ID = 1337;
const MB = 1024 * 1024;

// ---- the latency and memory watcher (a process of its own, so that the attack cannot slow its clock) ----

if (process.argv[2] === '--watch') {
  const [, , , url, pid] = process.argv;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const stats = { calls: 0, failures: 0, maxMs: 0, over50: 0, maxRssMb: 0, maxThreads: 0, byCase: {} };
  let running = true;
  let phase = 'start';
  process.on('message', (m) => {
    if (m === 'stop') running = false;
    else phase = m;
  });
  const rss = () => {
    try {
      const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      stats.maxRssMb = Math.max(stats.maxRssMb, Number(/VmRSS:\s+(\d+)/.exec(s)[1]) / 1024);
      stats.maxThreads = Math.max(stats.maxThreads, Number(/Threads:\s+(\d+)/.exec(s)[1]));
    } catch {}
  };
  const one = () =>
    new Promise((resolve) => {
      const t0 = process.hrtime.bigint();
      const req = http.request(url, { method: 'POST', agent, headers: { 'Content-Type': 'application/json' } }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ ok: body.includes('"result"'), ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
      });
      req.on('error', () => resolve({ ok: false, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
      req.end('{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}');
    });
  (async () => {
    while (running) {
      rss();
      let r = await one();
      // A connection closed for room (the endpoint full of idle ones) is opened again: that is the cost.
      if (!r.ok) {
        const again = await one();
        again.ms += r.ms;
        r = again;
      }
      stats.calls++;
      if (!r.ok) stats.failures++;
      stats.maxMs = Math.max(stats.maxMs, r.ms);
      stats.byCase[phase] = Math.max(stats.byCase[phase] || 0, Math.round(r.ms * 10) / 10);
      if (r.ms > 50) stats.over50++;
      await new Promise((res) => setTimeout(res, 20));
    }
    rss();
    process.send(stats, () => process.exit(0));
  })();
  return;
}

// ---- helpers ----

const args = process.argv.slice(2);
const strict = args.includes('--strict');
const onlyArg = args.indexOf('--only');
const only = onlyArg >= 0 ? args[onlyArg + 1].split(',') : null;
const devchain = args.filter((a, i) => !a.startsWith('--') && (onlyArg < 0 || i !== onlyArg + 1))[0] || process.env.VYN_DEVCHAIN;
if (!devchain) {
  console.error('usage: node attack.js [--strict] [--only case,...] path/to/vyn-devchain');
  process.exit(2);
}
// Bounds: strict for a quiet machine, generous for a loaded CI runner.
const LATENCY_MS = strict ? 50 : 2000;
const RSS_GROWTH_MB = strict ? 600 : 1500;
const CALL_TIMEOUT_MS = 2000;
const QUEUE_BYTES = 2 * MB;  // per WebSocket connection (the node's setting, lowered to keep the case short)

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}

function rssMb(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(s)[1]) / 1024;
}
function threads(pid) {
  return Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}
// CPU time of the process, in seconds.
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}
async function cpuShare(pid, ms) {
  const c0 = cpuSeconds(pid);
  await sleep(ms);
  return (cpuSeconds(pid) - c0) / (ms / 1000);
}

// Nodes still running end with this process, however it ends.
const children = new Set();
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const c of children) c.kill('SIGKILL');
    process.exit(1);
  });
}

async function startNode(dir, { env = {}, nofile } = {}) {
  const cmd = nofile ? 'prlimit' : devchain;
  const argv = [dir, KEY.slice(2)];
  const child = spawn(cmd, nofile ? [`--nofile=${nofile}:${nofile}`, devchain, ...argv] : argv, {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, VYN_RPC_CALL_TIMEOUT_MS: String(CALL_TIMEOUT_MS), ...env },
  });
  children.add(child);
  child.on('exit', () => children.delete(child));
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/READY (\S+) (\S+)/);
      if (m) resolve(m);
    });
    child.on('exit', (code) => reject(new Error('node exited with ' + code)));
  });
  const node = { child, pid: child.pid, http: line[1], ws: line[2], agent: new http.Agent({ keepAlive: true, maxSockets: 64 }) };
  node.rpc = (method, params = [], agent = node.agent) => rpc(node.http, method, params, agent);
  return node;
}

function stopNode(node, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (node.child.exitCode !== null || node.child.signalCode !== null) return resolve();
    node.child.on('exit', () => resolve());
    node.child.kill(signal);
  });
}

// One call; resolves to {result} or {error} (never rejects on an RPC error).
function rpc(url, method, params, agent) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', agent, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        try {
          resolve(JSON.parse(text));
        } catch {
          resolve({ error: { message: `status ${res.statusCode}: ${text.slice(0, 200)}` } });
        }
      });
    });
    req.on('error', reject);
    req.end(JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }));
  });
}

function watch(node) {
  const w = fork(__filename, ['--watch', node.http, String(node.pid)], { stdio: 'inherit' });
  return {
    phase: (name) => w.send(name),
    stop: () =>
      new Promise((resolve) => {
        w.once('message', resolve);
        w.send('stop');
      }),
  };
}

const wallet = new ethers.Wallet(KEY);
let nextNonce = 0;
async function sendRaw(node, tx) {
  const raw = await wallet.signTransaction({ chainId: CHAIN_ID, gasPrice: 1_000_000_000n, type: 0, nonce: nextNonce++, ...tx });
  const r = await node.rpc('eth_sendRawTransaction', [raw]);
  if (r.error) throw new Error('send: ' + r.error.message);
  return r.result;
}
async function mined(node, hashes, ms = 120000) {
  const end = Date.now() + ms;
  for (const h of hashes) {
    for (;;) {
      const r = await node.rpc('eth_getTransactionReceipt', [h]);
      if (r.result) break;
      if (Date.now() > end) throw new Error('not mined: ' + h);
      await sleep(50);
    }
  }
}
// Creation code that logs its 100 KB of (zero) memory: PUSH3 100000 PUSH1 0 LOG0 STOP.
const BIG_LOG = '0x620186a06000a000';
async function bigLogs(node, n) {
  const hashes = [];
  for (let i = 0; i < n; i++) hashes.push(await sendRaw(node, { data: BIG_LOG, gasLimit: 1_000_000 }));
  await mined(node, hashes);
}
// Creation code that calls blake2f (100,000 rounds a call) until the gas runs out.
const SLOW_CALL = '0x63000186a060e01b6000525b604061010060d5600060095afa50600b56';

// ---- the cases ----

const cases = {};

// 1. Many subscriptions on one WebSocket take no thread each and cost nothing while idle; closing is quick.
cases.subscriptions = async (node) => {
  const t0 = threads(node.pid);
  const ws = new WebSocket(node.ws);
  await new Promise((r, j) => (ws.on('open', r), ws.on('error', j)));
  const answers = [];
  ws.on('message', (m) => answers.push(JSON.parse(m)));
  for (let i = 0; i < 1001; i++)
    ws.send(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'eth_subscribe', params: i % 4 ? ['logs', {}] : ['newHeads'] }));
  while (answers.length < 1001) await sleep(10);
  const refused = answers.filter((a) => a.error);
  check(refused.length === 1 && refused[0].error.message === 'too many subscriptions on this connection',
    `1000 subscriptions on one connection, the 1001st refused (${refused.map((a) => a.error.message)})`);
  const grown = threads(node.pid) - t0;
  check(grown <= 4, `threads of the node grew by ${grown} for 1000 subscriptions`);
  const idle = await cpuShare(node.pid, 2000);
  check(idle < (strict ? 0.1 : 0.5), `idle with 1000 subscriptions: ${(idle * 100).toFixed(1)} % of a core`);
  const c0 = Date.now();
  ws.close();
  await new Promise((r) => ws.on('close', r));
  const ws2 = new WebSocket(node.ws);
  await new Promise((r, j) => (ws2.on('open', r), ws2.on('error', j)));
  ws2.send('{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}');
  await new Promise((r) => ws2.on('message', r));
  ws2.close();
  check(Date.now() - c0 < (strict ? 200 : 3000), `closed and served a new WebSocket in ${Date.now() - c0} ms`);
};

// 2a. Filters nobody polls, while large logs come in: bounded in number and in what each holds.
cases.filters = async (node) => {
  const one = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const ids = [];
  for (let i = 0; i < 100; i++) ids.push((await node.rpc('eth_newFilter', [{}])).result);
  const r0 = rssMb(node.pid);
  await bigLogs(node, 50);
  await sleep(500);
  const grew = rssMb(node.pid) - r0;
  check(grew < (strict ? 150 : 600), `100 filters and 50 logs of 100 KB: RSS grew ${grew.toFixed(0)} MB`);
  const polled = await node.rpc('eth_getFilterChanges', [ids[0]]);
  check(polled.error && /filter dropped: more than \d+ bytes/.test(polled.error.message),
    `an unpolled filter past its bound is dropped and says so (${polled.error && polled.error.message})`);
  let err;
  for (let i = 0; i < 1001 && !err; i++) {
    const r = await node.rpc('eth_newBlockFilter', [], one);
    if (r.error) err = r.error.message;
  }
  check(err === 'too many filters on this connection (1000)', `filters per connection are bounded (${err})`);
  one.destroy();
};

// 2b. WebSocket subscribers that stop reading are dropped once their queue passes its bound in bytes.
cases.slow = async (node) => {
  const socks = [];
  for (let i = 0; i < 20; i++) {
    const ws = new WebSocket(node.ws);
    await new Promise((r, j) => (ws.on('open', r), ws.on('error', j)));
    ws.closeInfo = null;
    ws.on('close', (code, reason) => (ws.closeInfo = { code, reason: String(reason) }));
    ws.send('{"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["logs",{}]}');
    await new Promise((r) => ws.once('message', r));
    ws._socket.pause();  // reads nothing more
    socks.push(ws);
  }
  // Each gets 12 MB, past what socket buffers take in and the queue's bound.
  const r0 = rssMb(node.pid);
  await bigLogs(node, 60);
  await sleep(1000);
  const grew = rssMb(node.pid) - r0;
  check(grew < (strict ? 200 : 800), `20 subscribers not reading, 60 logs of 100 KB: RSS grew ${grew.toFixed(0)} MB`);
  for (const ws of socks) ws._socket.resume();
  const end = Date.now() + 20000;
  while (Date.now() < end && socks.some((w) => !w.closeInfo)) await sleep(50);
  // A subscriber that resumes reading within seconds of being dropped learns why; on a slow machine the
  // grace may have passed, and the connection was simply closed.
  const told = socks.filter((w) => w.closeInfo && ((w.closeInfo.code === 1008 && w.closeInfo.reason.startsWith('send queue full')) ||
    (!strict && w.closeInfo.code === 1006)));
  check(told.length === socks.length, `${told.length} of ${socks.length} slow subscribers dropped with "send queue full" ` +
    `(${socks.filter((w) => w.closeInfo && w.closeInfo.code !== 1008).length} closed without a reason)`);
  for (const ws of socks) ws.terminate();
};

// 2c. Huge eth_getLogs answers, eight at once: refused past the bound, memory bounded.
cases.logs = async (node) => {
  const have = await node.rpc('eth_getLogs', [{ fromBlock: '0x0' }]);
  if (!have.error) await bigLogs(node, 90);  // past the 16 MiB bound
  const r0 = rssMb(node.pid);
  const answers = await Promise.all(Array.from({ length: 8 }, () => node.rpc('eth_getLogs', [{ fromBlock: '0x0' }])));
  const grew = rssMb(node.pid) - r0;
  // On a loaded machine the time limit may come first: an error that names it is as clear.
  const refused = answers.filter((a) => a.error && ((a.error.code === -32005 && /query returned more than \d+ bytes of logs/.test(a.error.message)) ||
    (!strict && a.error.message === `execution aborted (timeout = ${CALL_TIMEOUT_MS / 1000}s)`)));
  check(refused.length === 8, `8 parallel oversized log queries refused with the bound named (${answers.map((a) => a.error && a.error.message)})`);
  check(grew < (strict ? 400 : 1000), `RSS grew ${grew.toFixed(0)} MB for them`);
  const small = await node.rpc('eth_getLogs', [{ fromBlock: 'latest' }]);
  check(Array.isArray(small.result), 'a log query within the bound is answered');
};

// 3. Long calls run on the workers and stop at the time limit; cheap calls keep being answered.
cases.calls = async (node) => {
  const t0 = Date.now();
  const calls = [];
  for (let i = 0; i < 16; i++) {
    calls.push(node.rpc('eth_estimateGas', [{ data: SLOW_CALL }]));
    calls.push(node.rpc('eth_call', [{ data: SLOW_CALL }, 'latest']));
  }
  const answers = await Promise.all(calls);
  const took = Date.now() - t0;
  // An estimate tries the call some 25 times (seconds of work): each is stopped at the limit. A single call
  // runs out of its gas first or is stopped too.
  const timeout = `execution aborted (timeout = ${CALL_TIMEOUT_MS / 1000}s)`;
  const stopped = answers.filter((a, i) => a.error && (a.error.message === timeout || (i % 2 && a.error.message === 'out of gas')));
  check(stopped.length === answers.length && answers[0].error.message === timeout,
    `${stopped.length} of ${answers.length} long calls stopped (${answers[0].error && answers[0].error.message})`);
  check(took < 10 * CALL_TIMEOUT_MS, `32 long calls, 8 workers: done in ${took} ms`);
};

// 5. Acknowledged transactions survive kill -9.
// They wait behind a missing nonce, so none is mined before the kill.
cases.journal = async (node, dir) => {
  const to = ethers.Wallet.createRandom().address;
  const gap = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
  nextNonce = gap + 1;
  const hashes = [];
  for (let i = 0; i < 311; i++) hashes.push(await sendRaw(node, { to, value: 1n, gasLimit: 21000 }));
  await stopNode(node, 'SIGKILL');
  const again = await startNode(dir);
  let found = 0;
  for (const h of hashes) {
    const r = await again.rpc('eth_getTransactionByHash', [h]);
    if (r.result) found++;
  }
  check(found === hashes.length, `${found} of ${hashes.length} acknowledged transactions there after kill -9`);
  nextNonce = gap;
  await mined(again, [await sendRaw(again, { to, value: 1n, gasLimit: 21000 }), hashes[hashes.length - 1]]);
  check(true, 'and mined once the missing nonce comes');
  return again;
};

// 6. A huge file in the key folder is never read whole.
cases.keystore = async (node) => {
  let max = 0;
  for (let i = 0; i < 10; i++) {
    const t0 = Date.now();
    const r = await node.rpc('eth_accounts');
    if (!Array.isArray(r.result)) max = Infinity;
    max = Math.max(max, Date.now() - t0);
  }
  check(max < (strict ? 50 : 1000), `eth_accounts with a 500 MB file in the key folder: at most ${max} ms`);
};

// 8. Quantities have one form.
cases.quantity = async (node) => {
  const r = await node.rpc('eth_getBlockByNumber', ['0X1', false]);
  check(r.error && r.error.message === 'invalid argument 0: hex string without 0x prefix', `"0X1" refused (${r.error && r.error.message})`);
};

// 4. A flood of idle connections at the descriptor limit: the node neither spins nor stops serving, and its own
// work goes on.
async function connectionFlood(dir, env, label, latencyMs) {
  const node = await startNode(dir, { env, nofile: 1400 });
  const w = watch(node);
  await sleep(200);
  const socks = [];
  const open = () =>
    new Promise((resolve) => {
      const s = net.connect(Number(new URL(node.http).port), '127.0.0.1', () => resolve(s));
      s.on('error', () => resolve(s));
      s.on('close', () => {});
    });
  for (let i = 0; i < 3000; i++) socks.push(await open());
  const cpu = await cpuShare(node.pid, 2000);
  check(cpu < (strict ? 0.3 : 0.9), `${label}: node at ${(cpu * 100).toFixed(0)} % of a core with 3000 connections held`);
  nextNonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
  const h = await sendRaw(node, { to: wallet.address, value: 1n, gasLimit: 21000 });
  await mined(node, [h], 30000);
  check(true, `${label}: a transaction is taken and mined meanwhile`);
  const s = await w.stop();
  for (const x of socks) x.destroy();
  check(s.failures === 0 && s.maxMs < latencyMs, `${label}: eth_blockNumber at most ${s.maxMs.toFixed(1)} ms (${s.calls} calls, ${s.failures} failed)`);
  await stopNode(node);
}

// ---- the run ----

(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyn-hostile-'));
  const nodes = [];
  try {
    const want = (name) => !only || only.includes(name);
    const dir = path.join(root, 'main');
    // The key folder holds a 500 MB file (sparse: it takes no disk).
    fs.mkdirSync(path.join(dir, 'keystore'), { recursive: true });
    fs.closeSync(fs.openSync(path.join(dir, 'keystore', 'UTC--huge'), 'w'));
    fs.truncateSync(path.join(dir, 'keystore', 'UTC--huge'), 500 * MB);
    let node = await startNode(dir, { env: { VYN_RPC_MAX_QUEUED_BYTES: String(QUEUE_BYTES) } });
    nodes.push(node);
    const base = rssMb(node.pid);
    const w = watch(node);
    for (const name of ['quantity', 'keystore', 'subscriptions', 'filters', 'slow', 'logs', 'calls']) {
      if (!want(name)) continue;
      console.log(`-- ${name}`);
      w.phase(name);
      await cases[name](node, dir);
    }
    const s = await w.stop();
    console.log('     eth_blockNumber at most, in ms, by case: ' + JSON.stringify(s.byCase));
    check(s.failures === 0 && s.maxMs < LATENCY_MS,
      `throughout: eth_blockNumber at most ${s.maxMs.toFixed(1)} ms (${s.calls} calls, ${s.over50} over 50 ms, ${s.failures} failed)`);
    check(s.maxRssMb - base < RSS_GROWTH_MB, `throughout: RSS ${base.toFixed(0)} MB at start, at most ${s.maxRssMb.toFixed(0)} MB`);
    if (want('journal')) {
      console.log('-- journal');
      node = await cases.journal(node, dir);
      nodes.push(node);
    }
    if (want('connections')) {
      console.log('-- connections');
      await connectionFlood(path.join(root, 'fd'), {}, 'descriptor reserve kept', LATENCY_MS);
      // Without the reserve the process does run out: accepting backs off (up to a second) instead of spinning.
      await connectionFlood(path.join(root, 'fd0'), { VYN_RPC_FD_RESERVE: '0' }, 'no reserve: out of descriptors', 2500);
    }
  } catch (e) {
    console.log('FAIL ' + (e.stack || e));
    failures++;
  } finally {
    for (const n of nodes) await stopNode(n);
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
  process.exit(failures ? 1 : 0);
})();
