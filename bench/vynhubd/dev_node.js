// A development node for the scripts in this folder: started in a folder of its own (HOME there too, so no
// configuration file of the user's applies), JSON-RPC calls to it and its resident memory.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const net = require('node:net');
const { spawn } = require('node:child_process');

const root = path.join(__dirname, '../..');
const bin = process.env.VYNHUBD || path.join(root, 'build/bin/vynhubd');
const MNEMONIC = 'legal nerve gate bunker level aim jewel trophy cabbage insane equal leader';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A process's processor time so far (user and system), in seconds; the kernel counts it in ticks of 10 ms.
const cpuSecs = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
};
const rssMB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function rpc(url, method, params = []) {
  const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' },
                               body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
                               signal: AbortSignal.timeout(30000) });
  const j = await r.json();
  if (j.error) throw new Error(`${method}: ${j.error.message}`);
  return j.result;
}

// A port no one listens on now (the system's pick).
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Starts `vynhubd start dev` in dir and waits until it answers eth_blockNumber. opts.args: more flags for
// start; opts.log: a file for its output (none: ignored); opts.bin: another program than VYNHUBD's; opts.cpus:
// the processors it is held to (taskset -c, e.g. "0,1"; its pid stays the node's).
async function startNode(dir, port, opts = {}) {
  const t0 = process.hrtime.bigint();
  const out = opts.log ? fs.openSync(opts.log, 'a') : 'ignore';
  const args = [opts.bin || bin, '--datadir', dir, ...(opts.verbosity ? ['--verbosity', String(opts.verbosity)] : []),
                'start', 'dev', '--rpcport', String(port), ...(opts.args || ['--port', '0', '--vynport', '0'])];
  if (opts.cpus) args.unshift('taskset', '-c', opts.cpus);
  const child = spawn(args[0], args.slice(1), { stdio: ['ignore', out, out], env: { ...process.env, HOME: dir } });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const url = `http://127.0.0.1:${port}`;
  for (let gone = false; ;) {
    try { if (await rpc(url, 'eth_blockNumber')) break; } catch (e) { /* not yet */ }
    gone = await Promise.race([exited.then(() => true), sleep(5).then(() => false)]);
    if (gone) throw new Error(`vynhubd exited before answering RPC (output: ${opts.log || 'ignored'})`);
  }
  return { child, url, exited, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

// Stops the node with SIGINT; SIGKILL if it has not exited within the deadline.
async function stopNode(node, deadlineMs = 60000) {
  node.child.kill('SIGINT');
  const timer = setTimeout(() => node.child.kill('SIGKILL'), deadlineMs);
  const r = await node.exited;
  clearTimeout(timer);
  return r;
}

module.exports = { bin, root, MNEMONIC, sleep, cpuSecs, rssMB, rpc, freePort, startNode, stopNode };
