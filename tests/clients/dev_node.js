// A development node of vynhubd (`vynhubd start dev`) for the client tests: started on free ports in a folder of
// its own, its endpoints read from what it prints, stopped with an interrupt (which it must answer with exit 0).
'use strict';
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The funded development account: account 0 of the development mnemonic.
const MNEMONIC = 'legal nerve gate bunker level aim jewel trophy cabbage insane equal leader';

// Starts a node (with WebSocket too when `ws`); resolves { child, dir, httpUrl, wsUrl } once it serves.
async function startDevNode(prefix, { ws = false } = {}) {
  const vynhubd = process.env.VYNHUBD;
  assert.ok(vynhubd, 'VYNHUBD names the node program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // Free ports everywhere, so that other tests may run beside this one.
  const args = ['--datadir', dir, '--verbosity', '2', 'start', 'dev', '--rpcport', '0', '--port', '0', '--vynport', '0'];
  if (ws) args.push('--ws', '--wsaddr', '127.0.0.1', '--wsport', '0');
  const child = spawn(vynhubd, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, HOME: dir } });
  const node = { child, dir };
  const [httpUrl, wsUrl] = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const h = buf.match(/HTTP JSON-RPC: +(\S+)/);
      const w = buf.match(/WebSocket: +(\S+)/);
      if (h && (w || !ws)) resolve([h[1], w && w[1]]);
    });
    child.on('exit', (code) => reject(new Error('node exited with ' + code)));
  }).catch((e) => {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  });
  return Object.assign(node, { httpUrl, wsUrl });
}

async function stopDevNode(node) {
  if (!node) return;
  const exited = new Promise((resolve) => node.child.on('exit', (code) => resolve(code)));
  node.child.kill('SIGINT');
  assert.strictEqual(await exited, 0, 'the node stops cleanly on an interrupt');
  fs.rmSync(node.dir, { recursive: true, force: true });
}

module.exports = { MNEMONIC, startDevNode, stopDevNode };
