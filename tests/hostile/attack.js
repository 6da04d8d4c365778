#!/usr/bin/env node
// An attacking client against a node on loopback (the development chain program, or the daemon itself): every
// weak point of its ports under hostile load, while a separate process watches the node's memory (RSS) and how
// long eth_blockNumber takes.
//
//   node tests/hostile/attack.js [--strict] [--only a,b] [--skip a,b] path/to/vyn-devchain
//   node tests/hostile/attack.js [--strict] [--only a,b] --vynhubd path/to/vynhubd
//   (--loads word,... runs only the loads whose names hold one of the words)
//
// Cases: subscriptions (many on one WebSocket: no thread each, closing is quick), manysubs (tens of thousands of
// subscriptions: each costs the same as the first), filters (unpolled filters and their results), slow
// (WebSocket subscribers that stop reading), unread (WebSocket clients that ask for large answers and never read
// them: the process's budget holds, and the memory goes back when they go), logs (huge eth_getLogs answers, in
// parallel), batches (arrays of millions of calls), signing (keystore methods over HTTP and WebSocket with the
// personal namespace enabled), calls (long eth_call and eth_estimateGas stopped by the time limit), journal
// (acknowledged transactions survive kill -9), keystore (a huge file in the key folder), quantity ("0X1"),
// connections (a flood of idle connections at the descriptor limit), keyservice (the daemon's key service:
// malformed requests, the token checked first, a flood of idle connections at the descriptor limit), loads (a
// table of heavy loads: under each, fresh connections are answered at once, the memory stays bounded, the calls
// involved end within their time limit, SIGINT ends the node in 10 s and it starts again on its data within
// 10 s; the loads on what only the daemon has run against it alone: long ids on the vyn_ methods and the key
// service, the administrators' flush, the external call precompile, GraphQL).
//
// Against the daemon (--vynhubd) the load settings go as flags of `vynhubd start` (they are environment
// variables too: NODE_MAX_CONNECTIONS, NODE_FD_RESERVE, ...); the development program reads VYN_RPC_*.
//
// --strict holds eth_blockNumber to 100 ms and memory within 300 MB of the start (run it by hand on a quiet
// machine); without it the bounds are generous enough for a loaded two-core runner (the ctest form).
'use strict';
const { spawn, fork } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { ethers } = require('ethers');
const WebSocket = require('ws');

const MB = 1024 * 1024;
// The daemon's development chain funds its validator (account 0 of the development mnemonic).
const daemonArg = process.argv.indexOf('--vynhubd');
const vynhubd = daemonArg >= 0 ? process.argv[daemonArg + 1] : null;
const KEY = vynhubd ? '0x07fb638556e9e6aa7f8b7737fba28ee1cc3157bc98fc99edfcaab3260e18b220'
  : '0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318';
const CHAIN_ID = vynhubd ? 955101 : 1337;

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
        res.on('end', () => resolve({ ok: body.includes('"result"'), ms: Number(process.hrtime.bigint() - t0) / 1e6,
                                      why: `${res.statusCode} ${body.slice(0, 160)}` }));
      });
      req.on('error', (e) => resolve({ ok: false, ms: Number(process.hrtime.bigint() - t0) / 1e6, why: e.message }));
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
      if (!r.ok) stats.failures++, (stats.failed = stats.failed || []).push(r.why);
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

// ---- the prober: eth_blockNumber on fresh connections, all at once (a process of its own, like the watcher) ----

if (process.argv[2] === '--probe') {
  const [, , , url, wsUrl, count] = process.argv;
  const body = '{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}';
  const overHttp = () =>
    new Promise((resolve) => {
      const t0 = process.hrtime.bigint();
      const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
      const req = http.request(url, { method: 'POST', agent: false, timeout: 15000, headers: { 'Content-Type': 'application/json' } }, (res) => {
        let got = '';
        res.on('data', (d) => (got += d));
        res.on('end', () => resolve({ ok: got.includes('"result"'), ms: ms() }));
      });
      req.on('timeout', () => req.destroy());
      req.on('error', () => resolve({ ok: false, ms: ms() }));
      req.end(body);
    });
  const overWs = () =>
    new Promise((resolve) => {
      const t0 = process.hrtime.bigint();
      const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
      const ws = new WebSocket(wsUrl, { handshakeTimeout: 15000 });
      const t = setTimeout(() => (ws.terminate(), resolve({ ok: false, ms: ms() })), 15000);
      ws.on('open', () => ws.send(body));
      ws.on('message', (m) => {
        clearTimeout(t);
        resolve({ ok: String(m).includes('"result"'), ms: ms() });
        ws.terminate();
      });
      ws.on('error', () => (clearTimeout(t), resolve({ ok: false, ms: ms() })));
    });
  (async () => {
    const n = Number(count);
    const results = await Promise.all([...Array.from({ length: n }, overHttp), ...Array.from({ length: n }, overWs)]);
    process.send({ failed: results.filter((r) => !r.ok).length, maxMs: Math.max(...results.map((r) => r.ms)) },
      () => process.exit(0));
  })();
  return;
}

// ---- helpers ----

const args = process.argv.slice(2);
const strict = args.includes('--strict');
const onlyArg = args.indexOf('--only');
const only = onlyArg >= 0 ? args[onlyArg + 1].split(',') : null;
// --skip case,...: every case but these.
const skipArg = args.indexOf('--skip');
const skip = skipArg >= 0 ? args[skipArg + 1].split(',') : [];
// --loads word,...: only the loads whose names hold one of the words.
const loadsArg = args.indexOf('--loads');
const onlyLoads = loadsArg >= 0 ? args[loadsArg + 1].split(',') : null;
// The values of the options above are not the program's path.
const optionValues = new Set([onlyArg, skipArg, loadsArg].filter((i) => i >= 0).map((i) => i + 1));
const devchain = vynhubd ||
  args.filter((a, i) => !a.startsWith('--') && !optionValues.has(i))[0] || process.env.VYN_DEVCHAIN;
if (!devchain) {
  console.error('usage: node attack.js [--strict] [--only case,...] [--skip case,...] [--loads word,...] ' +
    '(path/to/vyn-devchain | --vynhubd path/to/vynhubd)');
  process.exit(2);
}
// Bounds: strict for a quiet machine, generous for a loaded CI runner.
const LATENCY_MS = strict ? 100 : 2000;
const RSS_GROWTH_MB = strict ? 300 : 1500;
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
// Bytes the process has read so far, from files and sockets alike.
function bytesRead(pid) {
  return Number(/rchar:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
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

// A free loopback port (another process may take it before the node does: rare enough here).
function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The daemon's flags for the development program's load settings.
const DAEMON_FLAGS = {
  VYN_RPC_WORKERS: (v) => ['--rpc-workers', v],
  VYN_RPC_CALL_TIMEOUT_MS: (v) => ['--rpc-call-timeout', `${v}ms`],
  VYN_RPC_MAX_CONNECTIONS: (v) => ['--max-connections', v],
  VYN_RPC_FD_RESERVE: (v) => ['--fd-reserve', v],
  VYN_RPC_MAX_QUEUED_BYTES: (v) => ['--max-queued-bytes', v],
  VYN_RPC_MAX_UNSENT_BYTES: (v) => ['--max-unsent-bytes', v],
  VYN_RPC_APIS: (v) => ['--rpcapi', v],
  VYN_ALLOW_INSECURE_UNLOCK: (v) => (v === '1' ? ['--allow-insecure-unlock'] : []),
  VYN_GRAPHQL: (v) => (v === '1' ? ['--graphql'] : []),
};

async function startDaemon(dir, env, nofile) {
  const [rpcPort, wsPort, vynPort, p2pPort] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const argv = ['start', 'dev', '--datadir', dir, '--rpcport', String(rpcPort), '--ws', '--wsaddr', '127.0.0.1',
    '--wsport', String(wsPort), '--vynport', String(vynPort), '--port', String(p2pPort), '--verbosity', '2', '--ipcenable'];
  const all = { VYN_RPC_CALL_TIMEOUT_MS: String(CALL_TIMEOUT_MS), VYN_RPC_APIS: 'eth,net,web3,txpool', ...env };
  for (const [k, v] of Object.entries(all)) if (DAEMON_FLAGS[k]) argv.push(...DAEMON_FLAGS[k](v));
  const child = spawn(nofile ? 'prlimit' : vynhubd, nofile ? [`--nofile=${nofile}:${nofile}`, vynhubd, ...argv] : argv, {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, HOME: dir, NODE_WSAPI: all.VYN_RPC_APIS.split(',').join(' '),
      ...(all.VYN_HTTP_READ_TIMEOUT_S ? { NODE_HTTP_READ_TIMEOUT: `${all.VYN_HTTP_READ_TIMEOUT_S}s` } : {}) },
  });
  children.add(child);
  let exited = null;
  child.on('exit', (code) => {
    children.delete(child);
    exited = code;
  });
  const node = { child, pid: child.pid, http: `http://127.0.0.1:${rpcPort}`, ws: `ws://127.0.0.1:${wsPort}`, vynPort,
    agent: new http.Agent({ keepAlive: true, maxSockets: 64 }) };
  const end = Date.now() + 120000;
  for (;;) {
    if (exited !== null) throw new Error('vynhubd exited with ' + exited);
    if (Date.now() > end) throw new Error('vynhubd did not serve within 120 s');
    const r = await rpc(node.http, 'eth_blockNumber', [], undefined).catch(() => null);
    // The key service starts with the node service, a moment after the endpoints.
    if (r && r.result && (await canConnect(vynPort))) break;
    await sleep(200);
  }
  return node;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

async function startNode(dir, { env = {}, nofile } = {}) {
  let node;
  if (vynhubd) {
    node = await startDaemon(dir, env, nofile);
  } else {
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
    node = { child, pid: child.pid, http: line[1], ws: line[2], agent: new http.Agent({ keepAlive: true, maxSockets: 64 }) };
  }
  node.dir = dir;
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

// Posts a JSON body; resolves to the parsed answer, or { error } naming the status when it is not JSON.
function postJson(url, body, agent) {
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
    req.end(JSON.stringify(body));
  });
}

// One call; resolves to {result} or {error} (never rejects on an RPC error).
function rpc(url, method, params, agent) {
  return postJson(url, { jsonrpc: '2.0', id: 1, method, params }, agent);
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
// Replaces whatever the test's account holds in the pool (slow calls that a loaded machine or a sanitizer's
// build runs past the sealer's limit, future nonces) with plain transfers at a higher price, and waits until they
// are sealed: what later rows send is then not held behind them.
async function clearAccount(node) {
  const me = wallet.address.toLowerCase();
  const latest = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'latest'])).result);
  const content = (await node.rpc('txpool_content')).result || {};
  let top = latest - 1;
  for (const part of [content.pending || {}, content.queued || {}])
    for (const [a, txs] of Object.entries(part)) if (a.toLowerCase() === me) for (const n of Object.keys(txs)) top = Math.max(top, Number(n));
  for (let n = latest; n <= top; n++) {
    nextNonce = n;
    await sendRaw(node, { to: wallet.address, value: 0n, gasLimit: 21000, gasPrice: 5_000_000_000n }).catch((e) => {
      if (!/nonce too low/.test(e.message)) throw e;
    });
  }
  nextNonce = top + 1;
  for (const end = Date.now() + 120000; ;) {
    if (Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'latest'])).result) > top) return;
    if (Date.now() > end) throw new Error(`the account's transactions to nonce ${top} not sealed in 120 s`);
    await sleep(100);
  }
}
// Creation code that logs its 100 KB of (zero) memory: PUSH3 100000 PUSH1 0 LOG0 STOP.
const BIG_LOG = '0x620186a06000a000';
// Creation code that logs nothing under one topic: PUSH1 42 PUSH1 0 PUSH1 0 LOG1 STOP.
const MARKER_LOG = '0x602a60006000a100';
const MARKER_TOPIC = '0x' + '2a'.padStart(64, '0');
const bigLogBlocks = [];  // the block of each 100 KB log sent, in order
async function bigLogs(node, n) {
  const hashes = [];
  for (let i = 0; i < n; i++) hashes.push(await sendRaw(node, { data: BIG_LOG, gasLimit: 1_000_000 }));
  await mined(node, hashes);
  const blocks = [];
  for (const h of hashes) blocks.push(Number((await node.rpc('eth_getTransactionReceipt', [h])).result.blockNumber));
  bigLogBlocks.push(...blocks.sort((a, b) => a - b));
}
// Opens a WebSocket; resolves once it is open.
function openWs(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}
// Sends one raw HTTP request on a new connection; resolves to what came back before the server closed it.
function rawHttp(port, text, ms = 10000) {
  return new Promise((resolve) => {
    let got = '';
    const s = net.connect(port, '127.0.0.1', () => s.write(text));
    const t = setTimeout(() => s.destroy(), ms);
    s.on('data', (d) => (got += d));
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(t);
      resolve(got);
    });
  });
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
  // A subscriber shows when the filters have had the logs: the node hands each block's logs to its filters and
  // then to its subscribers, one block after another, so once a log of a later block has reached a subscriber,
  // the filters hold every log before it. It subscribes to a small marker log sent after the big ones only: the
  // big ones come a block of several MB at a time, more than the lowered queue of a connection holds while a
  // loaded machine keeps its reader off the core.
  const watcher = await openWs(node.ws);
  let markerBlock = -1;  // the block the marker log came from, once it has
  let closed = '';  // how the node ended the subscriber's connection, if it did
  watcher.on('close', (code, reason) => (closed = ` (closed by the node: ${code} ${reason})`));
  watcher.on('message', (m) => {
    const msg = JSON.parse(String(m));
    if (msg.method === 'eth_subscription') markerBlock = Number(msg.params.result.blockNumber);
  });
  const subscribed = new Promise((r) => watcher.once('message', r));
  watcher.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_subscribe', params: ['logs', { topics: [MARKER_TOPIC] }] }));
  await subscribed;
  const r0 = rssMb(node.pid);
  await bigLogs(node, 50);
  await bigLogs(node, 1);  // in a later block than the 50
  const last = bigLogBlocks[bigLogBlocks.length - 1];
  const marker = await sendRaw(node, { data: MARKER_LOG, gasLimit: 100_000 });
  await mined(node, [marker]);
  for (const end = Date.now() + 60000; markerBlock < 0 && !closed && Date.now() < end;) await sleep(20);
  watcher.terminate();
  check(markerBlock > last, `a subscriber got the marker log sent after the last 100 KB log (block ${last}): block ${markerBlock}${closed}`);
  const grew = rssMb(node.pid) - r0;
  check(grew < (strict ? 150 : 600), `100 filters and 51 logs of 100 KB: RSS grew ${grew.toFixed(0)} MB`);
  const polled = await node.rpc('eth_getFilterChanges', [ids[0]]);
  check(polled.error && /filter dropped: (more than \d+ bytes|the results of all filters waiting for a poll passed their bound)/.test(polled.error.message),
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
  // On a loaded machine the time limit may come first: an error that names it is as clear. So is the process's
  // budget for answers being built, which the eight together pass before each reaches its own bound.
  const refused = answers.filter((a) => a.error && ((a.error.code === -32005 && /query returned more than \d+ bytes of logs/.test(a.error.message)) ||
    (a.error.code === -32003 && a.error.message === 'response too large') ||
    (!strict && a.error.message === `execution aborted (timeout = ${CALL_TIMEOUT_MS / 1000}s)`)));
  check(refused.length === 8, `8 parallel oversized log queries refused with the bound named (${answers.map((a) => a.error && a.error.message)})`);
  check(grew < (strict ? 400 : 1000), `RSS grew ${grew.toFixed(0)} MB for them`);
  // The latest block alone holds megabytes of logs, more than two loaded cores turn into JSON within the time
  // limit; the query that must be answered is a small one (of that block, by an address none of its logs has).
  // The queries refused above may still hold the workers for a moment: asked again until a deadline.
  const smallQuery = [{ fromBlock: 'latest', address: '0x00000000000000000000000000000000000000a1' }];
  let small = await node.rpc('eth_getLogs', smallQuery);
  for (const end = Date.now() + 30000; small.error && Date.now() < end;) {
    await sleep(500);
    small = await node.rpc('eth_getLogs', smallQuery);
  }
  check(Array.isArray(small.result), `a log query within the bound is answered (${small.error && small.error.message})`);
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
cases.journal = async (node, dir, env) => {
  const to = ethers.Wallet.createRandom().address;
  const gap = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
  nextNonce = gap + 1;
  const hashes = [];
  // As many as the pool holds for one account behind a nonce gap (64).
  for (let i = 0; i < 64; i++) hashes.push(await sendRaw(node, { to, value: 1n, gasLimit: 21000 }));
  await stopNode(node, 'SIGKILL');
  const again = await startNode(dir, { env });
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

// 6. A huge file in the key folder is never read whole: what the node reads while it lists the accounts ten
// times is counted (a loaded machine may stall a call, so the time is only a loose bound).
cases.keystore = async (node) => {
  let max = 0;
  const read0 = bytesRead(node.pid);
  for (let i = 0; i < 10; i++) {
    const t0 = Date.now();
    const r = await node.rpc('eth_accounts');
    if (!Array.isArray(r.result)) max = Infinity;
    max = Math.max(max, Date.now() - t0);
  }
  const readMb = (bytesRead(node.pid) - read0) / MB;
  check(readMb < 50 && max < (strict ? 50 : 5000),
    `eth_accounts with a 500 MB file in the key folder: ${readMb.toFixed(1)} MB read for ten calls, at most ${max} ms`);
};

// 8. Quantities have one form.
cases.quantity = async (node) => {
  const r = await node.rpc('eth_getBlockByNumber', ['0X1', false]);
  check(r.error && r.error.message === 'invalid argument 0: hex string without 0x prefix', `"0X1" refused (${r.error && r.error.message})`);
};

// 9. Batches of millions of calls are refused at the first call past the bound, before the rest is read: the
// connection's thread is not held, nor is the memory.
cases.batches = async (node) => {
  const huge = '[' + '1,'.repeat(2_000_000) + '1]';  // 4 MB, within the body limit
  const r0 = rssMb(node.pid);
  const one = () =>
    new Promise((resolve) => {
      const req = http.request(node.http, { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve(body));
      });
      req.on('error', (e) => resolve('error: ' + e.message));
      req.end(huge);
    });
  const t0 = Date.now();
  let answers = [];
  for (let round = 0; round < (strict ? 4 : 2); round++) answers = answers.concat(await Promise.all(Array.from({ length: 16 }, one)));
  const refused = answers.filter((a) => a.includes('"message":"batch too large"')).length;
  check(refused === answers.length, `${refused} of ${answers.length} batches of 2 million calls refused (${Date.now() - t0} ms)`);
  const grew = rssMb(node.pid) - r0;
  check(grew < (strict ? 150 : 600), `RSS grew ${grew.toFixed(0)} MB for them`);
};

// 10. Tens of thousands of subscriptions (a thousand per connection): each costs what the first did, and a new
// connection is served at once after they are gone.
cases.manysubs = async (node) => {
  const conns = strict ? 50 : 20;
  const times = [];
  const socks = [];
  for (let c = 0; c < conns; c++) {
    const ws = await openWs(node.ws);
    socks.push(ws);
    let answered = 0;
    ws.on('message', () => answered++);
    const t0 = Date.now();
    for (let i = 0; i < 1000; i++)
      ws.send(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'eth_subscribe', params: i % 2 ? ['logs', {}] : ['newHeads'] }));
    const end = Date.now() + 60000;
    while (answered < 1000 && Date.now() < end) await sleep(5);
    times.push(Date.now() - t0);
  }
  const first = times[0], last = times[times.length - 1];
  check(last < 5 * first + 300, `${conns * 1000} subscriptions: the first thousand in ${first} ms, the last in ${last} ms`);
  const t0 = Date.now();
  for (const ws of socks) ws.terminate();
  const ws = await openWs(node.ws);
  ws.send('{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}');
  await new Promise((r) => ws.once('message', r));
  ws.close();
  check(Date.now() - t0 < (strict ? 200 : 3000), `closed them and served a new WebSocket in ${Date.now() - t0} ms`);
};

// 11. WebSocket clients that ask for large answers and never read them: the process's budget for unsent answers
// holds them (past it the connections are dropped), and the memory goes back when they go. On a node of its own
// with the default bound per connection (16 MiB, more than each answer).
async function unread(root) {
  const env = { VYN_RPC_MAX_UNSENT_BYTES: String((strict ? 256 : 128) * MB) };
  const node = await startNode(path.join(root, 'unread'), { env });
  const w = watch(node);
  try {
    nextNonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
    const first = bigLogBlocks.length;
    await bigLogs(node, 60);
    // Some 55 logs of 100 KB: about 11 MB of JSON, within the log query's bound.
    const mine = bigLogBlocks.slice(first);
    const from = mine[mine.length - 55], to = mine[mine.length - 1];
    const query = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_getLogs',
      params: [{ fromBlock: '0x' + from.toString(16), toBlock: '0x' + to.toString(16) }] });
    const r0 = rssMb(node.pid);
    let peak = r0;
    const n = strict ? 150 : 80;
    const socks = [];
    for (let i = 0; i < n; i++) {
      const ws = await openWs(node.ws);
      ws.on('error', () => {});
      ws.send(query);
      ws._socket.pause();  // reads nothing
      socks.push(ws);
      peak = Math.max(peak, rssMb(node.pid));
    }
    const end = Date.now() + (strict ? 20000 : 8000);
    while (Date.now() < end) {
      peak = Math.max(peak, rssMb(node.pid));
      await sleep(100);
    }
    check(peak - r0 < (strict ? 300 : 600), `${n} clients not reading 11 MB answers: RSS ${r0.toFixed(0)} MB, at most ${peak.toFixed(0)} MB`);
    for (const ws of socks) ws.terminate();
    let after = rssMb(node.pid);
    const until = Date.now() + 10000;
    while (Date.now() < until && after - r0 > 100) {
      await sleep(200);
      after = rssMb(node.pid);
    }
    check(after - r0 < (strict ? 150 : 250), `once they have gone: RSS ${after.toFixed(0)} MB`);
  } finally {
    const s = await w.stop();
    check(s.failures === 0 && s.maxMs < LATENCY_MS, `unread: eth_blockNumber at most ${s.maxMs.toFixed(1)} ms (${s.calls} calls, ${s.failures} failed${s.failed ? ': ' + s.failed.slice(0, 3).join('; ') : ''})`);
    await stopNode(node);
  }
}

// 14. Heavy work never holds the threads that serve connections, and a stop ends the node whatever runs. A table
// of loads; under each, eth_blockNumber on fresh connections (HTTP and WebSocket, a dozen at once) is answered
// within the bound, so new connections are taken; then SIGINT in the middle of the same load ends the node
// within 10 s, and it starts again on the same data. A load is { name, skip, start(node, ctx) -> stop() }.
const PROBE_MS = strict ? 100 : 1500;  // the goal is 100 ms; a loaded two-core runner gets a margin
const STOP_MS = 10000;

// Runs `n` loops of `step` until stopped; stop() ends them and whatever they left open.
function loops(n, step) {
  const state = { running: true, open: new Set() };
  const all = Array.from({ length: n }, async (_, i) => {
    while (state.running) await step(state, i).catch(() => sleep(50));
  });
  return async () => {
    state.running = false;
    for (const s of state.open) s.destroy ? s.destroy() : s.terminate();
    await Promise.race([Promise.all(all), sleep(5000)]);
  };
}
// Posts a body and reads the answer away (a client that does read).
function postAway(state, url, body) {
  return new Promise((resolve) => {
    const req = http.request(url, { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } }, (res) => {
      res.on('data', () => {});
      res.on('end', resolve);
      res.on('error', resolve);
    });
    state.open.add(req);
    req.on('close', () => (state.open.delete(req), resolve()));
    req.on('error', resolve);
    req.end(body);
  });
}
const call = (method, params, id = 1) => ({ jsonrpc: '2.0', id, method, params });

// What each kind of call involved in a load may take: its time limit and a second (more on a loaded runner).
const CALL_LIMIT_MS = CALL_TIMEOUT_MS + (strict ? 1000 : 3000);
// The memory a load may add to the node: it must stay bounded, whatever the load sends.
const LOAD_RSS_MB = strict ? 200 : 800;
const RESTART_MS = 10000;
const POOL_QUEUE_BOUND = 1024;  // queued transactions of the whole pool
const POOL_ACCOUNT_QUEUE = 64;  // and of one account
const DEV_PASSWORD = 'test';    // the development chain's administrator passphrase
const FLUSH_GOES_ON = 'batch processing goes on in the background';
const FLUSH_REFUSED = 'an earlier batch processor run goes on in the background';
// The external call precompile calls the node's usual endpoint, whatever port the node serves on.
const EXTERNAL_CALL_PORT = 8545;
const EXTERNAL_CALL = {
  to: '0x' + '0'.repeat(38) + 'fd',
  data: ethers.id('callUint(string,address,uint256,bytes)').slice(0, 10) + '00'.repeat(96),
};
// Gas of a transaction that runs the blake2f loop as long as a block's gas lets it (some 0.3 s here).
const SLOW_TX_GAS = 15_000_000;

// Every vyn_ method taking an id, with an id of 300,000 characters where it takes one.
const LONG_ID = 'iq__' + '7'.repeat(300_000);
const LONG_ID_CALLS = (() => {
  const L = LONG_ID, T = 'a'.repeat(200_000), s = 'ispc2', x = 'x', sig = '0x';
  return [
    ['getRencKey', [L, x, x, x, x, x, sig]], ['getRencKeyAuth', [s, s, s, L, x, x, sig]],
    ['getFullDecryptKeys', [s, L, x, x, x, x, sig]], ['getEncryptionKey', [s, s, L, x, x, sig]],
    ['getEncryptionKeyAuth', [s, s, s, x, T, sig]], ['getSymmetricKey', [L, x, x, x, x, sig]],
    ['getSymmetricKeyAuth', [s, s, s, x, T, sig]], ['getKMSInfo', [s, L, x]], ['getContentObjects', [L, x]],
    ['getContentObjectsFull', [s, L, x, 0, 10]], ['getContentObjectsIfModified', [s, s, L, 0, 10, false, x]],
    ['getLibraries', [L]], ['getVersion', [L]], ['getContentVersions', [s, s, L, 0, 10]],
    ['deployedContractHasMethod', [L, x]], ['getContract', [L, x]], ['getAccountProfile', [s, L]],
    ['getWalletCollection', [L, x, x]], ['getTenantInfo', [s, L]], ['getTenantById', [s, L]], ['getContentInfo', [L, x]],
    ['hasLibAccess', [s, s, L]], ['getSpaceTenants', [L]], ['getTenantLibraryMappings', [L, 0, 10]],
    ['getTenantUsageMapping', [s, L]], ['getTenantContextMapping', [L, s]], ['getTenantUsageTarget', [s, L, 0, sig]],
    ['checkContentAccessRights', [L, x]], ['createOTPInstance', [L, 0, x, 0, 0, sig]],
    ['updateOTPInstance', [s, L, x, x, 0, sig]], ['issueOTPCode', [L, x, x, 0, sig]], ['getOTPInfo', [s, L]],
    ['listOTPInfo', [L, 0, 10]],
  ].map(([m, p]) => ['vyn_' + m, p]);
})();
// The key service routes that take an id in their path.
const KEY_ROUTES = ['/jwt/q/', '/otp/'];
const keyRouteText = (route) =>
  `GET ${route}${LONG_ID} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer x\r\nConnection: close\r\n\r\n`;
// Sends a long-id request to the key service and reads the answer away.
function keyRouteAway(state, port, route) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.end(keyRouteText(route)));
    state.open.add(s);
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => (state.open.delete(s), resolve()));
  });
}

// Runs the calls at once; each resolves to { value, ms } (a failed connection is an error value).
function timed(fns) {
  return Promise.all(fns.map(async (f) => {
    const t0 = Date.now();
    const value = await f().catch((e) => ({ error: { message: 'connection: ' + e.message } }));
    return { value, ms: Date.now() - t0 };
  }));
}
// A JSON-RPC batch; its answers (none when the connection failed).
function rpcBatch(url, batch, agent) {
  return new Promise((resolve) => {
    const req = http.request(url, { method: 'POST', agent, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        try {
          const a = JSON.parse(Buffer.concat(chunks).toString());
          resolve(Array.isArray(a) ? a : []);
        } catch {
          resolve([]);
        }
      });
    });
    req.on('error', () => resolve([]));
    req.end(JSON.stringify(batch));
  });
}
// A GraphQL query; the parsed answer ({ data, errors }), or { error } when it is not JSON.
function graphql(node, query) {
  return postJson(node.http + '/graphql', { query }, false);
}
// A server that takes requests and never answers them; null when the port is taken.
function holdingServer(port) {
  return new Promise((resolve) => {
    const socks = new Set();
    const holder = { held: 0 };
    const srv = net.createServer((s) => {
      socks.add(s);
      s.once('data', () => holder.held++);
      s.on('error', () => {});
      s.on('close', () => socks.delete(s));
    });
    srv.once('error', () => resolve(null));
    srv.listen(port, '127.0.0.1', () => {
      holder.close = () => {
        for (const s of socks) s.destroy();
        srv.close();
      };
      resolve(holder);
    });
  });
}
// Creation code that emits n empty logs (LOG0 of nothing, 407 gas each with the loop).
const manyLogs = (n) => '0x62' + n.toString(16).padStart(6, '0') + '5b600080a06001900380600457' + '00';

// Keeps a connection with an unfinished request: sends `parts` and holds it until the node closes it (then
// waits a moment before the loop opens the next).
function holdUnfinished(state, open, parts) {
  return new Promise((resolve) => {
    const s = open();
    state.open.add(s);
    s.on('connect', () => parts.forEach((p) => s.write(p)));
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => (state.open.delete(s), setTimeout(resolve, 100)));
  });
}
// The node's IPC socket (in its folder), or null.
function ipcPath(node) {
  const walk = (d, depth) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isSocket() && e.name.endsWith('.ipc')) return p;
      if (e.isDirectory() && depth > 0) {
        const f = walk(p, depth - 1);
        if (f) return f;
      }
    }
    return null;
  };
  try {
    return walk(node.dir, 3);
  } catch {
    return null;
  }
}
// What a load of unfinished requests may cost: the node's memory grows less than 200 MB over the load's start
// (ctx.r0) with --strict (a sanitizer's build, which keeps freed buffers in quarantine, gets more), and
// eth_blockNumber on a fresh connection is answered within a second.
const UNFINISHED_RSS_MB = strict ? 200 : 600;
const FRESH_MS = 1000;
async function boundedUnderUnfinished(node, ctx, label) {
  let peak = rssMb(node.pid);
  const end = Date.now() + 4000;
  while (Date.now() < end) {
    peak = Math.max(peak, rssMb(node.pid));
    await sleep(100);
  }
  check(peak - ctx.r0 < UNFINISHED_RSS_MB, `${label}: RSS ${ctx.r0.toFixed(0)} MB before, at most ${peak.toFixed(0)} MB under it`);
  const t0 = Date.now();
  const r = await rpc(node.http, 'eth_blockNumber', [], false).catch(() => ({}));
  const ms = Date.now() - t0;
  check(r.result && ms < FRESH_MS, `${label}: a fresh eth_blockNumber answered in ${ms} ms`);
}

const LOADS = [
  { name: 'batches of full large blocks',
    start: (node, ctx) => {
      const batch = JSON.stringify(Array.from({ length: 100 }, (_, i) => call('eth_getBlockByNumber', [ctx.bigBlock, true], i)));
      return loops(8, (state) => postAway(state, node.http, batch));
    } },
  { name: 'WebSocket clients that ask for large answers and do not read',
    start: async (node, ctx) => {
      const socks = [];
      for (let i = 0; i < 150; i++) {
        const ws = await openWs(node.ws).catch(() => null);
        if (!ws) continue;
        ws.on('error', () => {});
        for (let j = 0; j < 4; j++) ws.send(JSON.stringify(call('eth_getBlockByNumber', [ctx.bigBlock, true], j)));
        ws.send(JSON.stringify(call('eth_getLogs', [{ fromBlock: '0x0' }], 9)));
        ws._socket.pause();
        socks.push(ws);
      }
      return async () => socks.forEach((w) => w.terminate());
    } },
  { name: 'a slow method on every worker', skip: () => vynhubd && 'the stand-in slow method is the development program\'s',
    start: (node) => loops(48, (state) => postAway(state, node.http, JSON.stringify(call('test_stall', [30])))) },
  { name: 'large request bodies',
    start: (node) => {
      const body = JSON.stringify(call('eth_call', [{ data: '0x' + 'ab'.repeat(2_000_000) }, 'latest']));
      return loops(24, (state) => postAway(state, node.http, body));
    } },
  { name: 'unfinished request bodies over HTTP',
    start: (node, ctx) => {
      ctx.r0 = rssMb(node.pid);
      const port = Number(new URL(node.http).port);
      const head = 'POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 4900000\r\n\r\n';
      const body = Buffer.alloc(4_900_000 - 1, 0x20);  // all but the last byte
      return loops(300, (state) => holdUnfinished(state, () => net.connect(port, '127.0.0.1'), [head, body]));
    },
    check: (node, ctx) => boundedUnderUnfinished(node, ctx, 'unfinished request bodies over HTTP') },
  { name: 'unfinished requests over IPC',
    prepare: (node) => !ipcPath(node) && 'no IPC endpoint',
    start: (node, ctx) => {
      ctx.r0 = rssMb(node.pid);
      const where = ipcPath(node);
      const request = Buffer.from('{"jsonrpc":"2.0","id":1,"method":"eth_call","params":["' + 'x'.repeat(15 * MB));
      return loops(100, (state) => holdUnfinished(state, () => net.connect(where), [request]));
    },
    check: (node, ctx) => boundedUnderUnfinished(node, ctx, 'unfinished requests over IPC') },
  { name: 'long ids on every id-taking vyn_ method and key service route', vynhubd: true,
    start: (node) => {
      const bodies = LONG_ID_CALLS.map(([m, params]) => JSON.stringify(call(m, params)));
      return loops(24, (state, i) => {
        state.k = (state.k || 0) + 1;
        if (i % 8 === 7) return keyRouteAway(state, node.vynPort, KEY_ROUTES[(state.k + i) % KEY_ROUTES.length]);
        return postAway(state, node.http, bodies[(state.k * 24 + i) % bodies.length]);
      });
    },
    check: async (node) => {
      const answers = await timed(LONG_ID_CALLS.map(([m, params]) => () => node.rpc(m, params)));
      const bad = answers.filter((a) => !(a.value.error && a.value.error.message.length < 300 &&
        /longer than|too long/.test(a.value.error.message)) || a.ms > CALL_LIMIT_MS);
      check(bad.length === 0, `long ids: ${answers.length} vyn_ methods refused them within ${CALL_LIMIT_MS} ms, the slowest in ` +
        `${Math.max(...answers.map((a) => a.ms))} ms (${bad.map((a, i) => LONG_ID_CALLS[answers.indexOf(a)][0]).join(' ')})`);
      const routes = await timed(KEY_ROUTES.map((r) => () => rawHttp(node.vynPort, keyRouteText(r), CALL_LIMIT_MS + 2000)));
      const badRoutes = routes.filter((a) => !/^HTTP\/1\.1 4\d\d/.test(a.value) || a.ms > CALL_LIMIT_MS);
      check(badRoutes.length === 0, `long ids: key service routes ${KEY_ROUTES.join(' ')} refused them (` +
        routes.map((a) => `${JSON.stringify(a.value.slice(0, 12))} in ${a.ms} ms`).join(', ') + ')');
    } },
  { name: 'the administrators\' flush again and again', vynhubd: true,
    start: (node) => loops(4, (state) => postAway(state, node.http, JSON.stringify(call('vyn_batchProcessor', [DEV_PASSWORD, 1000])))),
    check: async (node) => {
      const [flush, head] = await timed([() => node.rpc('vyn_batchProcessor', [DEV_PASSWORD, 1000]), () => node.rpc('eth_blockNumber')]);
      const said = flush.value.error ? flush.value.error.message : JSON.stringify(flush.value.result);
      // Beside the loops' flushes, the answer is the run's end, that it goes on in the background, or (when one
      // of theirs runs at that moment) that an earlier run goes on: each of them at once.
      const answered = flush.value.error ? flush.value.error.message === FLUSH_REFUSED :
        flush.value.result === null || flush.value.result === FLUSH_GOES_ON;
      check(answered && flush.ms < CALL_LIMIT_MS, `flush: answered in ${flush.ms} ms (${said})`);
      check(head.value.result && head.ms < CALL_LIMIT_MS, `flush: another call answered meanwhile in ${head.ms} ms`);
    } },
  { name: 'calls of the external call precompile held by its endpoint', vynhubd: true,
    prepare: async (node, ctx) => {
      ctx.holder = await holdingServer(EXTERNAL_CALL_PORT);
      if (!ctx.holder) return `port ${EXTERNAL_CALL_PORT} (the endpoint the precompile calls) is taken`;
    },
    start: (node) => loops(24, (state) => postAway(state, node.http, JSON.stringify(call('eth_call', [EXTERNAL_CALL, 'latest'])))),
    check: async (node, ctx) => {
      // Four calls at most wait on the endpoint at once (the precompile's bound); the rest fail at once.
      const answers = await timed(Array.from({ length: 8 }, () => () => node.rpc('eth_call', [EXTERNAL_CALL, 'latest'])));
      const bad = answers.filter((a) => !a.value.error || a.ms > CALL_LIMIT_MS);
      check(bad.length === 0 && ctx.holder.held > 0, `external call: ${answers.length} calls ended within ${CALL_LIMIT_MS} ms, ` +
        `the slowest in ${Math.max(...answers.map((a) => a.ms))} ms, ${ctx.holder.held} requests held by the endpoint ` +
        `(${[...new Set(answers.map((a) => (a.value.error ? a.value.error.message : 'answered')))].join('; ')})`);
    },
    finish: (ctx) => ctx.holder && ctx.holder.close() },
  { name: 'the pool filled from unfunded senders and one account\'s future nonces',
    prepare: async (node, ctx) => {
      const base = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
      // In the order an attacker would send them: the funded account's nonces rising, each after a gap.
      ctx.poolFill = [];
      for (let i = 0; i < 3000; i++) {
        const unfunded = i % 2 === 1;
        const w = unfunded ? ethers.Wallet.createRandom() : wallet;
        ctx.poolFill.push({ unfunded, raw: await w.signTransaction({ chainId: CHAIN_ID, gasPrice: unfunded ? 0n : 1_000_000_000n,
          type: 0, nonce: unfunded ? 1 + (i % 50) : base + 2 + i, to: wallet.address, value: unfunded ? 0n : 1n, gasLimit: 21000 }) });
      }
    },
    start: (node, ctx) => {
      let next = 0;
      ctx.poolAnswers = [];
      return loops(16, () => {
        const tx = ctx.poolFill[next++];
        if (!tx) return sleep(100);
        const answer = (a) => ctx.poolAnswers.push({ unfunded: tx.unfunded, ...a });
        return node.rpc('eth_sendRawTransaction', [tx.raw], false).then(answer, (e) => answer({ error: { message: 'connection: ' + e.message } }));
      });
    },
    check: async (node, ctx) => {
      for (const end = Date.now() + 60000; ctx.poolAnswers.length < ctx.poolFill.length && Date.now() < end;) await sleep(100);
      const taken = (unfunded) => ctx.poolAnswers.filter((a) => a.unfunded === unfunded && a.result).length;
      const reasons = [...new Set(ctx.poolAnswers.filter((a) => a.error).map((a) => a.error.message))].slice(0, 4).join('; ');
      const status = (await node.rpc('txpool_status')).result || {};
      const queued = Number(status.queued), pending = Number(status.pending);
      // What the pool holds of the funded account: within the account's bound, whatever it was sent.
      const content = (await node.rpc('txpool_content')).result || { queued: {} };
      const mine = Object.entries(content.queued).filter(([a]) => a.toLowerCase() === wallet.address.toLowerCase())
        .reduce((n, [, txs]) => n + Object.keys(txs).length, 0);
      check(ctx.poolAnswers.length === ctx.poolFill.length && mine <= POOL_ACCOUNT_QUEUE && taken(true) <= POOL_QUEUE_BOUND &&
        queued <= POOL_QUEUE_BOUND,
        `pool fill: ${ctx.poolAnswers.length} sent, taken ${taken(false)} of the funded account's (${mine} held) and ` +
        `${taken(true)} of unfunded senders; the pool holds ${pending} pending and ${queued} queued (refused: ${reasons})`);
      const one = await timed([() => node.rpc('eth_sendRawTransaction', [ctx.poolFill[0].raw])]);
      check(one[0].ms < CALL_LIMIT_MS, `pool fill: a transaction answered in ${one[0].ms} ms`);
    } },
  { name: 'pending reads with slow transactions waiting',
    start: async (node, ctx) => {
      nextNonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
      return loops(1, async () => {
        await sendRaw(node, { data: SLOW_CALL, gasLimit: SLOW_TX_GAS }).catch(() => {});
        await sleep(300);
      });
    },
    check: async (node) => {
      const transfer = { from: wallet.address, to: wallet.address, value: '0x1' };
      const kinds = [
        ['eth_estimateGas', () => node.rpc('eth_estimateGas', [transfer])],
        ['eth_call on pending', () => node.rpc('eth_call', [transfer, 'pending'])],
        ['eth_getBlockByNumber pending', () => node.rpc('eth_getBlockByNumber', ['pending', false])],
      ];
      if (vynhubd) kinds.push(['GraphQL pending', () => graphql(node, '{ pending { transactionCount } }')]);
      const answers = await timed(kinds.map((k) => k[1]));
      check(answers.every((a) => a.ms < CALL_LIMIT_MS && (a.value.result !== undefined || a.value.data)),
        `pending reads: ${answers.map((a, i) => `${kinds[i][0]} in ${a.ms} ms${a.value.error || a.value.errors ? ' (' + JSON.stringify(a.value.error || a.value.errors).slice(0, 120) + ')' : ''}`).join(', ')}`);
    },
    finish: (ctx, node) => clearAccount(node) },
  { name: 'filters of 10,000 addresses against a block of many logs',
    prepare: async (node, ctx) => {
      const latest = (await node.rpc('eth_getBlockByNumber', ['latest', false])).result;
      const gas = Number(latest.gasLimit) - 100_000;
      // A whole block of logs (~50,000) strictly; a quarter of that on a loaded runner or a sanitizer's build,
      // where a whole block's worth runs past the sealer's limit of 2 s a transaction and is left out of every block.
      let n = Math.floor((gas - 60_000) / 407 / (strict ? 1 : 4));
      const nonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
      let h, gasPrice = 1_000_000_000n;
      for (;;) {
        nextNonce = nonce;
        h = await sendRaw(node, { data: manyLogs(n), gasLimit: gas, gasPrice });
        try {
          await mined(node, [h], n > 1500 ? 30000 : 120000);
          break;
        } catch (e) {
          // A sanitizer's build on a loaded machine may still run it past the sealer's limit of 2 s a
          // transaction, and then it is left out: half as many logs take its place.
          if (n <= 1500) throw e;
          console.log(`     ${n} logs not sealed in 30 s: ${Math.floor(n / 2)} take their place`);
          n = Math.floor(n / 2);
          gasPrice *= 2n;
        }
      }
      const r = (await node.rpc('eth_getTransactionReceipt', [h])).result;
      ctx.logsBlock = r.blockNumber;
      ctx.logsAddresses = Array.from({ length: 10000 }, (_, i) => '0x' + (i + 1).toString(16).padStart(40, '0'));
      ctx.logsAddresses[5000] = r.contractAddress;
      console.log(`     block ${Number(r.blockNumber)} holds ${r.logs.length} logs`);
    },
    start: async (node, ctx) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const ids = [];
      for (let i = 0; i < 30; i++) {
        const r = await node.rpc('eth_newFilter', [{ fromBlock: ctx.logsBlock, toBlock: ctx.logsBlock, address: ctx.logsAddresses }], agent);
        if (r.result) ids.push(r.result);
        else throw new Error('eth_newFilter: ' + r.error.message);
      }
      ctx.filterAgent = agent;
      const stop = loops(8, (state, i) => postAway(state, node.http, JSON.stringify(call('eth_getFilterLogs', [ids[(state.k = (state.k || 0) + 1) % ids.length]]))));
      return async () => {
        await stop();
        await Promise.all(ids.map((id) => node.rpc('eth_uninstallFilter', [id], agent).catch(() => null)));
        agent.destroy();
      };
    },
    check: async (node, ctx) => {
      const [made] = await timed([() => node.rpc('eth_newBlockFilter', [], ctx.filterAgent)]);
      const [gone] = await timed([() => node.rpc('eth_uninstallFilter', [made.value.result], ctx.filterAgent)]);
      check(made.value.result && gone.value.result === true && made.ms < PROBE_MS && gone.ms < PROBE_MS,
        `filters of 10,000 addresses: eth_newBlockFilter in ${made.ms} ms, eth_uninstallFilter in ${gone.ms} ms`);
    } },
  { name: 'unpolled pending transaction filters while transactions arrive',
    start: async (node, ctx) => {
      const agents = Array.from({ length: 10 }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));
      const ids = [];
      await Promise.all(agents.map(async (agent) => {
        for (let b = 0; b < 10; b++) {
          const batch = Array.from({ length: 100 }, (_, i) => call('eth_newPendingTransactionFilter', [], i));
          const answers = await rpcBatch(node.http, batch, agent);
          for (const a of answers) if (a.result) ids.push(a.result);
        }
      }));
      ctx.pendingFilters = ids.length;
      nextNonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
      const stop = loops(8, async () => {
        const raws = [];
        for (let i = 0; i < 20; i++)
          raws.push(await wallet.signTransaction({ chainId: CHAIN_ID, gasPrice: 1_000_000_000n, type: 0, nonce: nextNonce++,
            to: wallet.address, value: 1n, gasLimit: 21000 }));
        await rpcBatch(node.http, raws.map((raw, i) => call('eth_sendRawTransaction', [raw], i)), false);
      });
      return async () => {
        await stop();
        for (let i = 0; i < ids.length; i += 500)
          await rpcBatch(node.http, ids.slice(i, i + 500).map((id, j) => call('eth_uninstallFilter', [id], j)), agents[0]).catch(() => null);
        agents.forEach((a) => a.destroy());
      };
    },
    check: async (node, ctx) => {
      check(ctx.pendingFilters >= 9000, `unpolled filters: ${ctx.pendingFilters} pending transaction filters installed`);
      const [sent] = await timed([() => node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])]);
      check(sent.ms < CALL_LIMIT_MS, `unpolled filters: a call answered in ${sent.ms} ms while transactions arrive`);
    } },
  { name: 'GraphQL aliases of the transactions of large blocks', vynhubd: true,
    start: (node, ctx) => {
      const q = '{ ' + Array.from({ length: 100 }, (_, i) => `a${i}: block(number: ${Number(ctx.bigBlock)}) { transactions { inputData } }`).join(' ') + ' }';
      ctx.aliasQuery = q;
      return loops(8, (state) => postAway(state, node.http + '/graphql', JSON.stringify({ query: q })));
    },
    check: async (node, ctx) => {
      const [a] = await timed([() => graphql(node, ctx.aliasQuery)]);
      const said = JSON.stringify(a.value.errors || a.value.error || '').slice(0, 160);
      // On a loaded runner the time limit may come first: an error that names it is as clear.
      const timeout = `execution aborted (timeout = ${CALL_TIMEOUT_MS / 1000}s)`;
      check(!a.value.data && (a.value.errors || a.value.error) && a.ms < CALL_LIMIT_MS && (!strict || !said.includes(timeout)),
        `GraphQL aliases: refused in ${a.ms} ms (${said})`);
    } },
  // The whole chain's blocks with their large transactions: more than an answer may hold, read one block at a
  // time and refused at the answer bound (or ended at the time limit), not loaded whole first.
  { name: 'GraphQL blocks of a range of large blocks', vynhubd: true,
    start: (node) => {
      const body = JSON.stringify({ query: '{ blocks(from: 0) { transactions { inputData } } }' });
      return loops(8, (state) => postAway(state, node.http + '/graphql', body));
    },
    check: async (node) => {
      const [a] = await timed([() => graphql(node, '{ blocks(from: 0) { transactions { inputData } } }')]);
      const said = JSON.stringify(a.value.errors || a.value.error || '').slice(0, 160);
      const timeout = `execution aborted (timeout = ${CALL_TIMEOUT_MS / 1000}s)`;
      check(!a.value.data && (said.includes('response too large') || said.includes(timeout)) && a.ms < CALL_LIMIT_MS,
        `GraphQL blocks: refused in ${a.ms} ms (${said})`);
    } },
];

function probe(node, n = 12) {
  const child = fork(__filename, ['--probe', node.http, node.ws, String(n)], { stdio: 'inherit' });
  return new Promise((resolve) => child.once('message', resolve));
}

// Blocks as large as the gas limit takes: transactions of 120 KB of data each (the pool's bound is 128 KB), sent
// all at once so that the sealer finds many waiting. The block holding the most of them.
async function largeBlock(node) {
  nextNonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
  const raws = [];
  for (let i = 0; i < 78; i++)
    raws.push(await wallet.signTransaction({ chainId: CHAIN_ID, gasPrice: 1_000_000_000n, type: 0, nonce: nextNonce++,
      to: wallet.address, data: '0x' + '00'.repeat(120_000), gasLimit: 510_000 }));
  const sent = await Promise.all(raws.map((raw) => node.rpc('eth_sendRawTransaction', [raw])));
  const failed = sent.filter((r) => r.error);
  if (failed.length) throw new Error('send: ' + failed[0].error.message);
  const hashes = sent.map((r) => r.result);
  await mined(node, hashes);
  const count = new Map();
  for (const h of hashes) {
    const b = (await node.rpc('eth_getTransactionReceipt', [h])).result.blockNumber;
    count.set(b, (count.get(b) || 0) + 1);
  }
  const [block, n] = [...count.entries()].sort((a, b) => b[1] - a[1])[0];
  console.log(`     the largest block: ${Number(block)} with ${n} transactions of 120 KB`);
  return block;
}

async function loads(root) {
  const dir = path.join(root, 'loads');
  const env = { VYN_TEST_STALL: '1', VYN_RPC_APIS: vynhubd ? 'eth,net,web3,txpool,vyn' : 'eth,net,web3,txpool', VYN_GRAPHQL: '1' };
  let node = await startNode(dir, { env });
  const ctx = {};
  try {
    ctx.bigBlock = await largeBlock(node);
    const head = Number((await node.rpc('eth_blockNumber')).result);
    for (const load of LOADS) {
      const wanted = !onlyLoads || onlyLoads.some((w) => load.name.includes(w));
      const why = !wanted ? 'not asked for' : load.vynhubd && !vynhubd ? 'the daemon\'s alone' : load.skip && load.skip();
      if (why) {
        console.log(`skip ${load.name}: ${why}`);
        continue;
      }
      console.log(`-- load: ${load.name}`);
      const unprepared = load.prepare && (await load.prepare(node, ctx));
      if (unprepared) {
        console.log(`skip ${load.name}: ${unprepared}`);
        continue;
      }
      try {
        const r0 = rssMb(node.pid);
        const w = watch(node);
        let stop = await load.start(node, ctx);
        await sleep(1500);
        const p = await probe(node);
        check(p.failed === 0 && p.maxMs < PROBE_MS,
          `${load.name}: 24 fresh connections answered eth_blockNumber, the slowest in ${p.maxMs.toFixed(1)} ms (${p.failed} failed)`);
        if (load.check) await load.check(node, ctx);
        await stop();
        const s = await w.stop();
        check(s.maxRssMb - r0 < LOAD_RSS_MB, `${load.name}: RSS ${r0.toFixed(0)} MB before, at most ${s.maxRssMb.toFixed(0)} MB under it`);
        // SIGINT in the middle of the load.
        await sleep(200);
        stop = await load.start(node, ctx);
        await sleep(1500);
        const t0 = Date.now();
        const code = await new Promise((resolve) => {
          const t = setTimeout(() => resolve('still running'), STOP_MS + 5000);
          node.child.once('exit', (c, sig) => (clearTimeout(t), resolve(c === null ? sig : c)));
          node.child.kill('SIGINT');
        });
        const took = Date.now() - t0;
        await stop();
        check(code === 0 && took < STOP_MS, `${load.name}: SIGINT ended the node in ${took} ms (exit ${code})`);
        if (code === 'still running') node.child.kill('SIGKILL');
        const t1 = Date.now();
        node = await startNode(dir, { env });
        const started = Date.now() - t1;
        const again = Number((await node.rpc('eth_blockNumber')).result);
        check(again >= head && started < RESTART_MS,
          `${load.name}: started again on the same data in ${started} ms (block ${again}, ${head} before)`);
      } finally {
        if (load.finish) await load.finish(ctx, node);
      }
    }
  } finally {
    await stopNode(node);
  }
}

// 12. With the personal namespace served, every keystore method is refused over HTTP and WebSocket (without
// the insecure flag): nothing is signed, no key file written.
cases.signing = async (node) => {
  const keydir = path.join(node.dir, 'keystore');
  const files = () => (fs.existsSync(keydir) ? fs.readdirSync(keydir).length : 0);
  const before = files();
  const from = vynhubd ? '0x3d6c75A5b56eE5C3613fAc4eC49b3Cef8A21C2D4' : wallet.address;
  const pass = vynhubd ? 'test' : 'pw';
  const tx = { from, to: from, value: '0x1' };
  const calls = [
    ['personal_newAccount', [pass]],
    ['personal_unlockAccount', [from, pass, 10]],
    ['personal_sendTransaction', [tx, pass]],
    ['eth_sendTransaction', [tx]],
    ['eth_sign', [from, '0x01']],
  ];
  const refusal = /signing with keystore accounts over HTTP or WebSocket is disabled|account unlock with HTTP access is forbidden/;
  const ws = await openWs(node.ws);
  const wsCall = (method, params) =>
    new Promise((resolve) => {
      ws.once('message', (m) => resolve(JSON.parse(m)));
      ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }));
    });
  for (const [method, params] of calls) {
    const overHttp = await node.rpc(method, params);
    const overWs = await wsCall(method, params);
    check(overHttp.error && refusal.test(overHttp.error.message) && overWs.error && refusal.test(overWs.error.message),
      `${method} refused over HTTP and WebSocket (${overHttp.error && overHttp.error.message} / ${overWs.error && overWs.error.message})`);
  }
  ws.close();
  check(files() === before, `no key file written (${before} before, ${files()} after)`);
};

// 13. The daemon's key service: a malformed request is answered 400; the token is checked before anything of the
// content is looked up; a flood of idle connections at the descriptor limit leaves it and the JSON-RPC endpoints
// serving, without spinning.
async function keyService(root) {
  const node = await startNode(path.join(root, 'vyn'), { nofile: 1400 });
  const w = watch(node);
  try {
    const bad = await rawHttp(node.vynPort, 'GARBAGE\r\n\r\n');
    check(bad.startsWith('HTTP/1.1 400'), `a malformed request is answered (${JSON.stringify(bad.slice(0, 40))})`);
    // A contract with code (one STOP) and an address without any: refused alike without a valid token.
    nextNonce = Number((await node.rpc('eth_getTransactionCount', [wallet.address, 'pending'])).result);
    const h = await sendRaw(node, { data: '0x6001600c60003960016000f300', gasLimit: 100000 });
    await mined(node, [h], 60000);
    const contract = (await node.rpc('eth_getTransactionReceipt', [h])).result.contractAddress;
    const ask = (addr) => rawHttp(node.vynPort, `GET /jwt/q/${addr} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer x\r\nConnection: close\r\n\r\n`);
    const a = await ask(contract), b = await ask('0x' + '7'.repeat(40));
    const body = (r) => r.slice(r.indexOf('\r\n\r\n') + 4);
    check(a.startsWith('HTTP/1.1 403') && body(a) === body(b), `a bad token learns nothing of the content (${body(a)} / ${body(b)})`);
    // The flood.
    const socks = [];
    const open = () =>
      new Promise((resolve) => {
        const s = net.connect(node.vynPort, '127.0.0.1', () => resolve(s));
        s.on('error', () => resolve(s));
      });
    const n = strict ? 5000 : 3000;  // well past the 1400 descriptors the node has here
    for (let i = 0; i < n; i++) socks.push(await open());
    const cpu = await cpuShare(node.pid, 2000);
    check(cpu < (strict ? 0.3 : 0.9), `key service: node at ${(cpu * 100).toFixed(0)} % of a core with ${n} connections held`);
    const served = await rawHttp(node.vynPort, 'GET /none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
    check(served.startsWith('HTTP/1.1 404'), `key service: a new client is served meanwhile (${JSON.stringify(served.slice(0, 30))})`);
    const fds = fs.readdirSync(`/proc/${node.pid}/fd`).length;
    check(fds < 1400, `key service: ${fds} descriptors open`);
    for (const x of socks) x.destroy();
    await keyServiceSlowRequests(node);
  } finally {
    const s = await w.stop();
    check(s.failures === 0 && s.maxMs < LATENCY_MS, `key service: eth_blockNumber at most ${s.maxMs.toFixed(1)} ms (${s.calls} calls, ${s.failures} failed${s.failed ? ': ' + s.failed.slice(0, 3).join('; ') : ''})`);
    await stopNode(node);
  }
}

// Slow partial requests against the key service, reopened when closed, past the descriptors the node has: they
// are closed to make room, so new clients are answered; the node's memory and its JSON-RPC port hold.
async function keyServiceSlowRequests(node) {
  const r0 = rssMb(node.pid);
  const state = { running: true, open: new Set() };
  const n = 400;
  const partial = Array.from({ length: n }, async () => {
    while (state.running)
      await holdUnfinished(state, () => net.connect(node.vynPort, '127.0.0.1'), ['GET /none HTTP/1.1\r\nHost: localhost\r\nX-Slow: a']);
  });
  await sleep(1500);
  let answered = 0;
  const probes = 40;
  for (let i = 0; i < probes; i++) {
    const r = await rawHttp(node.vynPort, 'GET /none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
    if (r.startsWith('HTTP/1.1 404')) answered++;
  }
  check(answered === probes, `key service: ${answered} of ${probes} probes answered beside ${n} slow partial requests`);
  await boundedUnderUnfinished(node, { r0 }, `key service: ${n} slow partial requests`);
  state.running = false;
  for (const s of state.open) s.destroy();
  await Promise.race([Promise.all(partial), sleep(5000)]);
}

// A request head sent a byte at a time is closed at the read time-out (here 2 s; the idle one stays 2 minutes),
// and the node serves meanwhile.
async function slowHeads(root) {
  const READ_S = 2;
  const node = await startNode(path.join(root, 'heads'), { env: { VYN_HTTP_READ_TIMEOUT_S: String(READ_S) } });
  try {
    const r0 = rssMb(node.pid);
    const port = Number(new URL(node.http).port);
    const head = 'POST / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ' + 'a'.repeat(10000);
    const n = 100;
    const lasted = Array.from({ length: n }, () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      let t0 = 0;
      let i = 0;
      const tick = setInterval(() => {
        if (i === 0) t0 = Date.now();
        if (i < head.length) s.write(head[i++]);
      }, 200);
      const t = setTimeout(() => s.destroy(), 60000);
      s.on('error', () => {});
      s.on('close', () => {
        clearInterval(tick);
        clearTimeout(t);
        resolve(Date.now() - t0);
      });
    }));
    await boundedUnderUnfinished(node, { r0 }, `${n} slow request heads`);
    const ms = Math.max(...(await Promise.all(lasted)));
    check(ms < READ_S * 1000 + (strict ? 1000 : 3000), `${n} slow request heads: closed at most ${ms} ms after their first byte (read time-out ${READ_S} s)`);
  } finally {
    await stopNode(node);
  }
}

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
  check(s.failures === 0 && s.maxMs < latencyMs, `${label}: eth_blockNumber at most ${s.maxMs.toFixed(1)} ms (${s.calls} calls, ${s.failures} failed${s.failed ? ': ' + s.failed.slice(0, 3).join('; ') : ''})`);
  await stopNode(node);
}

// ---- the run ----

(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vyn-hostile-'));
  const nodes = [];
  try {
    const want = (name) => (!only || only.includes(name)) && !skip.includes(name);
    const dir = path.join(root, 'main');
    // The key folder holds a 500 MB file (sparse: it takes no disk). The daemon's development mode makes its
    // accounts in an empty key folder only: there the file comes after them.
    const hugeKeyFile = () => {
      fs.mkdirSync(path.join(dir, 'keystore'), { recursive: true });
      fs.closeSync(fs.openSync(path.join(dir, 'keystore', 'UTC--huge'), 'w'));
      fs.truncateSync(path.join(dir, 'keystore', 'UTC--huge'), 500 * MB);
    };
    if (!vynhubd) hugeKeyFile();
    const mainEnv = { VYN_RPC_MAX_QUEUED_BYTES: String(QUEUE_BYTES), VYN_RPC_APIS: 'eth,net,web3,txpool,personal' };
    // The budget for unsent answers, lowered on a loaded runner so that what is being built beside it fits.
    if (!strict) mainEnv.VYN_RPC_MAX_UNSENT_BYTES = String(128 * MB);
    let node = await startNode(dir, { env: mainEnv });
    nodes.push(node);
    if (vynhubd) hugeKeyFile();
    const base = rssMb(node.pid);
    const w = watch(node);
    for (const name of ['quantity', 'keystore', 'signing', 'subscriptions', 'manysubs', 'batches', 'filters', 'slow', 'logs',
      'calls']) {
      if (!want(name)) continue;
      console.log(`-- ${name}`);
      w.phase(name);
      await cases[name](node, dir);
    }
    const s = await w.stop();
    console.log('     eth_blockNumber at most, in ms, by case: ' + JSON.stringify(s.byCase));
    check(s.failures === 0 && s.maxMs < LATENCY_MS,
      `throughout: eth_blockNumber at most ${s.maxMs.toFixed(1)} ms (${s.calls} calls, ${s.over50} over 50 ms, ${s.failures} failed${s.failed ? ': ' + s.failed.slice(0, 3).join('; ') : ''})`);
    check(s.maxRssMb - base < RSS_GROWTH_MB, `throughout: RSS ${base.toFixed(0)} MB at start, at most ${s.maxRssMb.toFixed(0)} MB`);
    if (want('journal')) {
      console.log('-- journal');
      node = await cases.journal(node, dir, mainEnv);
      nodes.push(node);
    }
    if (want('loads')) {
      console.log('-- loads');
      await loads(root);
    }
    if (want('unread')) {
      console.log('-- unread');
      await unread(root);
    }
    if (want('slowheads')) {
      console.log('-- slowheads');
      await slowHeads(root);
    }
    if (vynhubd && want('keyservice')) {
      console.log('-- keyservice');
      await keyService(root);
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
