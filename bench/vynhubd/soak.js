// Start-up time and memory of a development node: time from start to the first answered eth_blockNumber, resident
// memory idle, and after N value transfers (default 100000) sealed in blocks. Prints one line per figure.
// Usage: node bench/vynhubd/soak.js [transactions]   (needs build/bin/vynhubd and tests/clients' npm packages)
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { ethers } = require(path.join(__dirname, '../../tests/clients/node_modules/ethers'));

const { MNEMONIC, sleep, rssMB, rpc, startNode, stopNode } = require('./dev_node');
const total = Number(process.argv[2] || 100000);

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vynhubd-soak-'));
  const port = 20000 + Math.floor(Math.random() * 20000);
  // The first start makes the development chain; the figure is for a start on an initialised folder.
  let node = await startNode(dir, port, { verbosity: 1 });
  console.log(`first start (accounts and chain made): ${node.ms.toFixed(0)} ms to answering RPC`);
  await stopNode(node);
  node = await startNode(dir, port, { verbosity: 1 });
  console.log(`start to answering RPC: ${node.ms.toFixed(0)} ms`);
  await sleep(5000);
  console.log(`idle resident memory: ${rssMB(node.child.pid).toFixed(1)} MB`);

  const wallets = [];
  for (let i = 0; i < 10; i++) wallets.push(ethers.HDNodeWallet.fromPhrase(MNEMONIC, '', `m/44'/60'/0'/0/${i}`));
  const nonces = wallets.map(() => 0);
  const to = ethers.Wallet.createRandom().address;
  const wave = 2000;
  const t0 = Date.now();
  for (let sent = 0; sent < total; sent += wave) {
    const batch = [];
    for (let k = 0; k < wave && sent + k < total; k++) {
      const w = k % wallets.length;
      const raw = await wallets[w].signTransaction({ to, value: 1n, gasLimit: 21000n, gasPrice: 1000000000n,
                                                     nonce: nonces[w]++, chainId: 955101n, type: 0 });
      batch.push({ jsonrpc: '2.0', id: k, method: 'eth_sendRawTransaction', params: [raw] });
    }
    // Batches of at most 500 calls (the server takes up to 1000 in one).
    for (let i = 0; i < batch.length; i += 500) {
      const r = await fetch(node.url, { method: 'POST', headers: { 'content-type': 'application/json' },
                                        body: JSON.stringify(batch.slice(i, i + 500)) });
      const answers = await r.json();
      const failed = answers.filter((a) => a.error);
      if (failed.length) throw new Error(`refused: ${failed[0].error.message}`);
    }
    // Wait until the wave is sealed.
    for (;;) {
      const n = await rpc(node.url, 'eth_getTransactionCount', [wallets[9].address, 'latest']);
      if (Number(n) >= nonces[9]) break;
      await sleep(20);
    }
  }
  const secs = (Date.now() - t0) / 1000;
  const blocks = Number(await rpc(node.url, 'eth_blockNumber'));
  console.log(`${total} transfers sealed in ${blocks} blocks in ${secs.toFixed(1)} s (${(total / secs).toFixed(0)} tx/s)`);
  console.log(`resident memory after ${total} transactions: ${rssMB(node.child.pid).toFixed(1)} MB`);
  await stopNode(node);
  fs.rmSync(dir, { recursive: true, force: true });
})().catch((e) => { console.error(e); process.exit(1); });
