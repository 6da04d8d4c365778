// The probe of light_beside_heavy.js, in a process of its own: every 100 ms it sends each light call and times it
// from the request to the end of its answer. Over HTTP each call has a keep-alive connection of its own (a new one
// while the last is still out); over WebSocket and IPC each call has a connection of its own that carries its
// requests side by side. At the end it prints one JSON line: per call the latencies' p50, p99 and worst, the
// answers that were refused or timed out (by error message) and the count.
// Usage: node light_probe.js '{"url":..., "ws":..., "ipc":..., "secs":60, "account":..., "receipt":..., "logBlock":...,
//                              "logTopic":...}'   (ws and ipc may be left out)
'use strict';
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '../../tests/clients/node_modules/ws'));

const cfg = JSON.parse(process.argv[2]);
const base = new URL(cfg.url);
const rpcBody = (method, params) => JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
const rpcCalls = {
  eth_getBalance: ['eth_getBalance', [cfg.account, 'latest']],
  eth_blockNumber: ['eth_blockNumber', []],
  'receipt (a transfer)': ['eth_getTransactionReceipt', [cfg.receipt]],
  'eth_getLogs (one busy block, one topic)': ['eth_getLogs', [{ fromBlock: cfg.logBlock, toBlock: cfg.logBlock,
                                                                 topics: [null, cfg.logTopic] }]],
};

const errorOf = (text) => {
  try {
    const a = JSON.parse(text);
    if (a.error) return a.error.message;
    if (a.errors) return a.errors[0].message;
    return null;
  } catch (e) {
    return 'unreadable answer';
  }
};

function httpSender(p, body) {
  const agent = new http.Agent({ keepAlive: true });
  return () => new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: base.hostname, port: base.port, path: p, method: 'POST', agent,
                               headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
                             (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        const text = Buffer.concat(parts).toString();
        resolve({ ms, error: res.statusCode === 200 ? errorOf(text) : `HTTP ${res.statusCode} ${text.trim()}` });
      });
    });
    req.on('error', (e) => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, error: e.message }));
    req.end(body);
  });
}

// A connection (WebSocket or IPC) whose requests go side by side, matched to their answers by id.
function streamSender(open, method, params) {
  let nextId = 1;
  const waiting = new Map();
  const answer = (text) => {
    let id = null;
    try { id = JSON.parse(text).id; } catch (e) { /* counted below */ }
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    w({ ms: Number(process.hrtime.bigint() - w.t0) / 1e6, error: errorOf(text) });
  };
  const lost = (why) => {
    for (const w of waiting.values()) w({ ms: Number(process.hrtime.bigint() - w.t0) / 1e6, error: why });
    waiting.clear();
  };
  const conn = open(answer, lost);
  return () => new Promise((resolve) => {
    const id = nextId++;
    resolve.t0 = process.hrtime.bigint();
    waiting.set(id, resolve);
    conn.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
  });
}

const openWs = (answer, lost) => {
  const ws = new WebSocket(cfg.ws);
  const queued = [];
  ws.on('open', () => { for (const m of queued.splice(0)) ws.send(m); });
  ws.on('message', (d) => answer(d.toString()));
  ws.on('close', () => lost('connection closed'));
  ws.on('error', (e) => lost(e.message));
  return { send: (m) => (ws.readyState === WebSocket.OPEN ? ws.send(m) : queued.push(m)) };
};

const openIpc = (answer, lost) => {
  const s = net.connect(cfg.ipc);
  let buf = '';
  s.on('data', (d) => {
    buf += d.toString();
    for (let i; (i = buf.indexOf('\n')) >= 0;) {
      answer(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  s.on('close', () => lost('connection closed'));
  s.on('error', (e) => lost(e.message));
  return { send: (m) => s.write(m + '\n') };
};

const senders = {};
for (const [name, [m, p]] of Object.entries(rpcCalls)) senders[`http ${name}`] = httpSender('/', rpcBody(m, p));
senders['http GraphQL { block { number } }'] = httpSender('/graphql', JSON.stringify({ query: '{ block { number } }' }));
if (cfg.ws) for (const [name, [m, p]] of Object.entries(rpcCalls)) senders[`ws ${name}`] = streamSender(openWs, m, p);
if (cfg.ipc) for (const [name, [m, p]] of Object.entries(rpcCalls)) senders[`ipc ${name}`] = streamSender(openIpc, m, p);

(async () => {
  const results = {};
  const pending = [];
  for (const [name, send] of Object.entries(senders)) {
    results[name] = { lat: [], errors: {} };
    const tick = () => pending.push(send().then((r) => {
      results[name].lat.push(r.ms);
      if (r.error) results[name].errors[r.error] = (results[name].errors[r.error] || 0) + 1;
    }));
    tick();
    const timer = setInterval(tick, 100);
    setTimeout(() => clearInterval(timer), Number(cfg.secs) * 1000);
  }
  await new Promise((r) => setTimeout(r, Number(cfg.secs) * 1000 + 50));
  await Promise.all(pending);
  const out = {};
  for (const [name, r] of Object.entries(results)) {
    const s = r.lat.sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    out[name] = { n: s.length, p50: at(0.5), p99: at(0.99), worst: s[s.length - 1], errors: r.errors };
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
