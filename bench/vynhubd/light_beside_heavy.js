// Light calls beside heavy clients, on a development node (`vynhubd start dev --graphql --ws --ipcenable`) with its
// default worker settings. The chain is filled with blocks of value transfers, of calls that each emit a log, of
// calls that each emit 400 logs of 512 bytes, and of 120 KB transactions; then 16 and then 64 heavy clients of
// each kind run (wrk, bench/rpc/post.lua, one process per request): "answers" pull answers of MBs in a loop (log
// ranges, batches of blocks with full transactions, a GraphQL query over blocks and their transactions), "loops"
// run calls to the call limit (eth_call, eth_estimateGas, GraphQL `call` and `estimateGas` of blake2f's
// compression with 24 M rounds, a second and more of processor time each). Meanwhile a probe in a process of its
// own (light_probe.js) sends eth_getBalance, eth_blockNumber, a receipt, a topic-filtered eth_getLogs over one
// block of 400-log transactions over HTTP, WebSocket and IPC, and `{ block { number } }`, every 100 ms. Prints per
// run the probe's latencies and refusals, the heavy clients' answers/s and MB/s, the node's processor use and the
// machine's load. The chain is made with a block time of 2 s and blocks of 100 M gas, so that a block holds
// thousands of transfers.
// Usage: node bench/vynhubd/light_beside_heavy.js   (needs wrk, build/bin/vynhubd and tests/clients' npm packages)
// Environment: VYNHUBD (the node's program), CLIENTS (default "16,64"), KINDS ("answers,loops"), PROBE_SECS (60),
// TRANSFERS (16000), LOGS (9000: a log query answers at most 10,000), BUSY (8 calls of 400 logs, one block), WIDE (20
// transactions of 120 KB).
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawn } = require('node:child_process');
const { ethers } = require(path.join(__dirname, '../../tests/clients/node_modules/ethers'));
const probe = require(path.join(__dirname, '../../tests/clients/probe.json'));
const { cpuSecs } = require('./dev_node.js');

const root = path.join(__dirname, '../..');
const bin = process.env.VYNHUBD || path.join(root, 'build/bin/vynhubd');
const clientRuns = (process.env.CLIENTS || '16,64').split(',').map(Number);
const probeSecs = Number(process.env.PROBE_SECS || 60);
const transfers = Number(process.env.TRANSFERS || 16000);
const logCalls = Number(process.env.LOGS || 9000);
const kinds = (process.env.KINDS || 'answers,loops').split(',');
const busyCalls = Number(process.env.BUSY || 8);
const wideTxs = Number(process.env.WIDE || 20);
// Emits 400 logs of 512 bytes (zeros) with topics [0x2a, base + n] for n = 400..1, base the call's first word;
// deployed by creation code that returns it.
const BUSY_CODE = '600035610190' + '5b' + '808201602a6102006000a2' + '60019003' + '80600657' + '00';
const BUSY_INIT = '0x61' + (BUSY_CODE.length / 2).toString(16).padStart(4, '0') + '80600c6000396000f3' + BUSY_CODE;
// blake2f's compression (precompile 9) with 24 M rounds: 24 M gas, within the node's gas cap of calls.
const BLAKE2F = '0x0000000000000000000000000000000000000009';
const BLAKE2F_IN = '0x' + (24000000).toString(16).padStart(8, '0') + '11'.repeat(64 + 128 + 16) + '01';
// The development accounts of vynhubd (worth nothing).
const MNEMONIC = 'legal nerve gate bunker level aim jewel trophy cabbage insane equal leader';
const CHAIN_ID = 955101n;
// Blocks of 100 M gas, one every 2 s: about 4,700 transfers fit in one.
const GAS = '100000000';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function rpc(url, method, params = []) {
  const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' },
                               body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }) });
  const a = await r.json();
  if (a.error) throw new Error(`${method}: ${a.error.message}`);
  return a.result;
}
const post = async (url, body) => (await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' },
                                                     body })).text();

async function startNode(dir, port) {
  const child = spawn(bin, ['--datadir', dir, '--verbosity', '1', 'start', 'dev', '--graphql', '--rpcport', String(port),
                            '--ws', '--wsaddr', '127.0.0.1', '--wsport', String(port + 1), '--ipcenable', '--ipcpath',
                            path.join(dir, 'b.ipc'), '--port', '0', '--vynport', '0', '--minergasfloor', GAS,
                            '--minergasceil', GAS],
                      { stdio: 'ignore', env: { ...process.env, HOME: dir, GENESIS_GASLIMIT: GAS, GENESIS_BLOCKTIME: '2' } });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try { if (await rpc(url, 'eth_blockNumber')) break; } catch (e) { if (i > 3000) throw e; }
    await sleep(10);
  }
  return { child, url, ws: `ws://127.0.0.1:${port + 1}`, ipc: path.join(dir, 'b.ipc') };
}

// Sends the transactions made by make() from the ten accounts in waves of 3,000 (less than the pool keeps
// pending), and waits until each wave is sealed; returns the first and the last block and the hashes in order.
async function fill(url, wallets, nonces, total, make) {
  let first = Infinity, last = 0;
  const all = [];
  for (let sent = 0; sent < total; sent += 3000) {
    const batch = [];
    const hashes = [];
    for (let k = 0; k < 3000 && sent + k < total; k++) {
      const w = k % wallets.length;
      const raw = await wallets[w].signTransaction({ ...make(), gasPrice: 1000000000n, nonce: nonces[w]++,
                                                     chainId: CHAIN_ID, type: 0 });
      hashes.push(ethers.keccak256(raw));
      batch.push({ jsonrpc: '2.0', id: k, method: 'eth_sendRawTransaction', params: [raw] });
    }
    // One batch per account (its nonces in order) and all at once, so that a wave lands in one or two blocks.
    const parts = [];
    for (let w = 0; w < Math.min(wallets.length, batch.length); w++)
      parts.push(post(url, JSON.stringify(batch.filter((_, k) => k % wallets.length === w))));
    for (const answers of (await Promise.all(parts)).map((t) => JSON.parse(t))) {
      const failed = answers.filter((a) => a.error);
      if (failed.length) throw new Error(`refused: ${failed[0].error.message}`);
    }
    all.push(...hashes);
    for (const h of [hashes[0], hashes[hashes.length - 1]]) {
      let rc;
      while (!(rc = await rpc(url, 'eth_getTransactionReceipt', [h]))) await sleep(20);
      first = Math.min(first, Number(rc.blockNumber));
      last = Math.max(last, Number(rc.blockNumber));
    }
  }
  return { first, last, hashes: all };
}

function wrk(url, connections, secs, body) {
  const threads = Math.min(2, connections);
  const child = spawn('wrk', [`-t${threads}`, `-c${connections}`, `-d${secs}s`, '--timeout', '30s', '-s',
                              path.join(root, 'bench/rpc/post.lua'), url], { env: { ...process.env, BODY: body } });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  return new Promise((resolve) => child.on('exit', () => {
    const num = (re) => { const m = re.exec(out); return m ? m[1] : '0'; };
    const mb = (s) => { const m = /([\d.]+)([KMG]?)B/.exec(s); return m ? Number(m[1]) * { '': 1e-6, K: 1e-3, M: 1, G: 1e3 }[m[2]] : 0; };
    resolve({ rps: Number(num(/Requests\/sec:\s+([\d.]+)/)), mbs: mb(num(/Transfer\/sec:\s+(\S+)/)),
              non2xx: Number(num(/Non-2xx or 3xx responses:\s+(\d+)/)), socketErrors: num(/Socket errors:\s+(.*)/),
              raw: out });
  }));
}


(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vynhubd-light-'));
  const port = 20000 + Math.floor(Math.random() * 20000);
  const node = await startNode(dir, port);
  try {
    const provider = new ethers.JsonRpcProvider(node.url, undefined, { staticNetwork: true, pollingInterval: 50 });
    const wallets = [];
    for (let i = 0; i < 10; i++)
      wallets.push(ethers.HDNodeWallet.fromPhrase(MNEMONIC, '', `m/44'/60'/0'/0/${i}`).connect(provider));
    const c = await new ethers.ContractFactory(probe.abi, probe.bytecode, wallets[0]).deploy();
    await c.waitForDeployment();
    const logAddress = await c.getAddress();
    const nonces = await Promise.all(wallets.map(async (w) => Number(await rpc(node.url, 'eth_getTransactionCount',
                                                                              [w.address, 'pending']))));
    provider.destroy();
    const to = ethers.Wallet.createRandom().address;
    const iface = new ethers.Interface(probe.abi);
    let v = 1;
    const store = () => ({ to: logAddress, data: iface.encodeFunctionData('store', [v++]), gasLimit: 60000n });
    const t0 = Date.now();
    const tb = await fill(node.url, wallets, nonces, transfers, () => ({ to, value: 1n, gasLimit: 21000n }));
    const lb = await fill(node.url, wallets, nonces, logCalls, store);
    const deploy = await rpc(node.url, 'eth_sendRawTransaction', [await wallets[0].signTransaction({
      data: BUSY_INIT, gasLimit: 300000n, gasPrice: 1000000000n, nonce: nonces[0]++, chainId: CHAIN_ID, type: 0 })]);
    let deployed;
    while (!(deployed = await rpc(node.url, 'eth_getTransactionReceipt', [deploy]))) await sleep(20);
    const busyAddress = deployed.contractAddress;
    let k = 0;
    const word = (n) => '0x' + n.toString(16).padStart(64, '0');
    const bb = await fill(node.url, wallets, nonces, busyCalls, () => ({ to: busyAddress, data: word(1000 * k++),
                                                                          gasLimit: 2300000n }));
    const wide = await fill(node.url, wallets, nonces, wideTxs, () => ({ to, data: ethers.hexlify(ethers.randomBytes(120000)),
                                                                      gasLimit: 2000000n }));
    // The probe's log query: one log (base 3000 + 200) of the block that holds the fourth busy call.
    const busyBlock = (await rpc(node.url, 'eth_getTransactionReceipt', [bb.hashes[3]])).blockNumber;
    const busyTxs = Number(await rpc(node.url, 'eth_getBlockTransactionCountByNumber', [busyBlock]));
    console.log(`chain: ${transfers} transfers in blocks ${tb.first}-${tb.last}, ${logCalls} logs in blocks ` +
                `${lb.first}-${lb.last}, ${busyCalls} calls of 400 logs of 512 bytes in blocks ${bb.first}-${bb.last} ` +
                `(the probe's block ${Number(busyBlock)}: ${busyTxs} of them), ${wideTxs} transactions of 120 KB in ` +
                `blocks ${wide.first}-${wide.last}, filled in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

    // The heavy answers: full blocks of transfers from the first, as many as hold 8,000 of them (MBs); in GraphQL
    // the largest block of at most 2,400 transfers: a request resolves at most 50,000 fields, about 20 a
    // transaction here, so GraphQL's answers of transfers stay near 1 MB.
    const hex = (n) => '0x' + n.toString(16);
    const blockList = [];
    let txs = 0, gqlBlock = tb.first, gqlTxs = 0;
    for (let n = tb.first; n <= tb.last; n++) {
      const count = Number(await rpc(node.url, 'eth_getBlockTransactionCountByNumber', [hex(n)]));
      if (count > gqlTxs && count <= 2400) [gqlBlock, gqlTxs] = [n, count];
      if (txs < 8000) blockList.push(n);
      txs += txs < 8000 ? count : 0;
    }
    const answers = {
      'eth_getLogs over the log blocks': { url: node.url, body: JSON.stringify({ jsonrpc: '2.0', id: 1,
        method: 'eth_getLogs', params: [{ fromBlock: hex(lb.first), toBlock: hex(lb.last), address: logAddress }] }) },
      [`batch of ${blockList.length} blocks with full transactions (${txs})`]: { url: node.url, body: JSON.stringify(
        blockList.map((n) => ({ jsonrpc: '2.0', id: n, method: 'eth_getBlockByNumber', params: [hex(n), true] }))) },
      [`GraphQL blocks with their transactions (${gqlTxs})`]: { url: `${node.url}/graphql`, body: JSON.stringify({ query:
        `{ blocks(from: ${gqlBlock}, to: ${gqlBlock}) { number hash transactions { hash nonce index value ` +
        'gasPrice gas from { address } to { address } } } }' }) },
    };
    for (const [name, h] of Object.entries(answers)) {
      const a = await post(h.url, h.body);
      if (/"error/.test(a.slice(0, 200))) throw new Error(`${name}: ${a.slice(0, 200)}`);
      console.log(`heavy answer: ${name}: ${(a.length / 1e6).toFixed(1)} MB`);
    }
    const call = { to: BLAKE2F, data: BLAKE2F_IN };
    const gqlCall = `to: "${BLAKE2F}", data: "${BLAKE2F_IN}"`;
    const loops = {
      'eth_call': { url: node.url, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_call', params: [call, 'latest'] }) },
      'eth_estimateGas': { url: node.url, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_estimateGas',
                                                                  params: [call] }) },
      'GraphQL call': { url: `${node.url}/graphql`, body: JSON.stringify({ query: `{ block { call(data: {${gqlCall}}) { status } } }` }) },
      'GraphQL estimateGas': { url: `${node.url}/graphql`, body: JSON.stringify({ query: `{ block { estimateGas(data: {${gqlCall}}) } }` }) },
    };
    for (const [name, h] of Object.entries(loops)) {
      const t = Date.now();
      const a = await post(h.url, h.body);
      console.log(`loop call: ${name} alone: ${Date.now() - t} ms: ${a.slice(0, 120)}`);
    }

    // The busy block's log query alone, one after another: its time and the node's processor time for it.
    {
      const q = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_getLogs', params: [{ fromBlock: busyBlock,
        toBlock: busyBlock, topics: [null, word(3200)] }] });
      const times = [];
      const cpu0 = cpuSecs(node.child.pid);
      for (let i = 0; i < 200; i++) {
        const t = process.hrtime.bigint();
        const a = await post(node.url, q);
        times.push(Number(process.hrtime.bigint() - t) / 1e6);
        if (!/"result":\[\{/.test(a)) throw new Error(`busy log query: ${a.slice(0, 200)}`);
      }
      times.sort((a, b) => a - b);
      console.log(`light call alone: eth_getLogs (one busy block, one topic): p50 ${times[100].toFixed(1)} ms p99 ` +
                  `${times[198].toFixed(1)} ms, node processor ${((cpuSecs(node.child.pid) - cpu0) * 1000 / 200).toFixed(1)} ms a query`);
    }

    for (const kind of kinds)
    for (const clients of clientRuns) {
      const heavy = kind === 'loops' ? loops : answers;
      const names = Object.keys(heavy);
      const load0 = os.loadavg()[0];
      const cpu0 = cpuSecs(node.child.pid), w0 = Date.now();
      const share = (i) => Math.floor(clients / names.length) + (i < clients % names.length ? 1 : 0);
      const runs = names.map((n, i) => wrk(heavy[n].url, share(i), probeSecs + 5, heavy[n].body));
      await sleep(2000);
      const p = spawn(process.execPath, [path.join(__dirname, 'light_probe.js'), JSON.stringify({
        url: node.url, ws: node.ws, ipc: node.ipc, secs: probeSecs, account: wallets[0].address,
        receipt: tb.hashes[0], logBlock: busyBlock, logTopic: word(3200) })]);
      let pout = '';
      p.stdout.on('data', (d) => { pout += d; });
      p.stderr.on('data', (d) => process.stderr.write(d));
      await new Promise((r) => p.on('exit', r));
      const load1 = os.loadavg()[0];
      const done = await Promise.all(runs);
      const cores = (cpuSecs(node.child.pid) - cpu0) / ((Date.now() - w0) / 1000);
      console.log(`\n${clients} heavy clients, ${kind} (load average ${load0.toFixed(1)} -> ${load1.toFixed(1)}, ` +
                  `node ${cores.toFixed(1)} cores):`);
      for (const [name, r] of Object.entries(JSON.parse(pout)))
        console.log(`  light ${name}: n ${r.n} p50 ${r.p50.toFixed(1)} ms p99 ${r.p99.toFixed(1)} ms worst ` +
                    `${r.worst.toFixed(1)} ms refused/timed out ${JSON.stringify(r.errors)}`);
      done.forEach((r, i) => console.log(`  heavy ${names[i]}: ${r.rps.toFixed(1)} answers/s ${r.mbs.toFixed(1)} MB/s ` +
                                         `non-2xx ${r.non2xx} socket errors ${r.socketErrors || 'none'}`));
    }
  } finally {
    node.child.kill('SIGINT');
    await new Promise((r) => node.child.on('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
