// The probe of light_beside_heavy.js, in a process of its own: every 100 ms it sends each light call (on a
// keep-alive connection of its own per call, a new one while the last is still out) and times it from the request
// to the end of its answer. At the end it prints one JSON line: per call the latencies' p50, p99 and worst, the
// answers that were refused or timed out (by error message) and the count.
// Usage: node light_probe.js URL SECONDS ACCOUNT LOG_BLOCK LOG_ADDRESS
'use strict';
const http = require('node:http');

const [url, secs, account, logBlock, logAddress] = process.argv.slice(2);
const base = new URL(url);
const rpc = (method, params) => ({ path: '/', body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }) });
const calls = {
  eth_getBalance: rpc('eth_getBalance', [account, 'latest']),
  'eth_getLogs (one block)': rpc('eth_getLogs', [{ fromBlock: logBlock, toBlock: logBlock, address: logAddress }]),
  'GraphQL { block { number } }': { path: '/graphql', body: JSON.stringify({ query: '{ block { number } }' }) },
};

function send(agent, c) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: base.hostname, port: base.port, path: c.path, method: 'POST', agent,
                               headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(c.body) } },
                             (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        const text = Buffer.concat(parts).toString();
        let error = res.statusCode === 200 ? null : `HTTP ${res.statusCode} ${text.trim()}`;
        if (!error) {
          try {
            const a = JSON.parse(text);
            if (a.error) error = a.error.message;
            else if (a.errors) error = a.errors[0].message;
          } catch (e) {
            error = 'unreadable answer';
          }
        }
        resolve({ ms, error });
      });
    });
    req.on('error', (e) => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, error: e.message }));
    req.end(c.body);
  });
}

(async () => {
  const results = {};
  const pending = [];
  for (const [name, c] of Object.entries(calls)) {
    const agent = new http.Agent({ keepAlive: true });
    results[name] = { lat: [], errors: {} };
    const tick = () => pending.push(send(agent, c).then((r) => {
      results[name].lat.push(r.ms);
      if (r.error) results[name].errors[r.error] = (results[name].errors[r.error] || 0) + 1;
    }));
    tick();
    const timer = setInterval(tick, 100);
    setTimeout(() => clearInterval(timer), Number(secs) * 1000);
  }
  await new Promise((r) => setTimeout(r, Number(secs) * 1000 + 50));
  await Promise.all(pending);
  const out = {};
  for (const [name, r] of Object.entries(results)) {
    const s = r.lat.sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    out[name] = { n: s.length, p50: at(0.5), p99: at(0.99), worst: s[s.length - 1], errors: r.errors };
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
