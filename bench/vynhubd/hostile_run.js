// What a hostile peer costs a development node: starts `vynhubd start dev` in a temporary folder on free ports,
// sends it a transfer a second, samples its resident memory (VmRSS) every 0.5 s and the arrival of each new block
// over JSON-RPC (eth_blockNumber every 50 ms), runs build/bin/hostile_peer against its peer port, waits 30 s after
// the attack, and prints the memory at the start, its peak during the attack and 30 s after it, the longest gap
// between blocks, the blocks sealed, what the peer reported and the node log's counts of refusals and drops.
//
// Usage: node bench/vynhubd/hostile_run.js <mode> [seconds] [connections] [more hostile_peer flags...]
//   mode: flood | bodies | branch (see bench/hostile_peer.cpp). Needs build/bin/vynhubd, build/bin/hostile_peer
//   and tests/clients' npm packages. The bodies and branch modes seal with the development validator's key,
//   which is published (account 0 of the development mnemonic): a hostile peer has it too.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawn, execFileSync } = require('node:child_process');
const { ethers } = require(path.join(__dirname, '../../tests/clients/node_modules/ethers'));
const { bin, root, MNEMONIC, sleep, rssMB, rpc, freePort, startNode, stopNode } = require('./dev_node');

const [mode, secondsArg, connsArg, ...extra] = process.argv.slice(2);
if (!['flood', 'bodies', 'branch'].includes(mode)) {
  console.error('usage: node bench/vynhubd/hostile_run.js flood|bodies|branch [seconds] [connections] [flags...]');
  process.exit(2);
}
const seconds = Number(secondsArg || 60);
const connections = Number(connsArg || 1);
const attacker = process.env.HOSTILE_PEER || path.join(root, 'build/bin/hostile_peer');
const warmupMs = 10000;
const afterMs = 30000;

// Lines of the node's log counted at the end: refusals of blocks and peers dropped.
const logCounts = {
  'bad block from peer (dropped)': /Bad block from peer/,
  'queued block refused when due, peer dropped': /Queued block from peer refused/,
  'future block refused when due': /Failed to import future block/,
  'synchronisation failed, peer dropped': /Synchronisation failed, dropping peer/,
  'blocks from peer queued for their time': /Blocks from peer are ahead of the local clock/,
  'branch imports begun': /Importing branch from peer/,
};

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vynhubd-hostile-'));
  const logFile = path.join(dir, 'node.log');
  const [rpcPort, p2pPort, vynPort] = [await freePort(), await freePort(), await freePort()];
  const node = await startNode(dir, rpcPort, { log: logFile, args: ['--port', String(p2pPort), '--vynport', String(vynPort)] });
  const pid = node.child.pid;
  let failed = null;
  try {
    const id = execFileSync(bin, ['--datadir', dir, 'config', 'enode'], { env: { ...process.env, HOME: dir },
                                                                          stdio: ['ignore', 'pipe', 'ignore'] })
      .toString().trim();
    const enode = `enode://${id}@127.0.0.1:${p2pPort}`;
    const signer = ethers.HDNodeWallet.fromPhrase(MNEMONIC, '', "m/44'/60'/0'/0/0").privateKey.slice(2);
    const payer = ethers.HDNodeWallet.fromPhrase(MNEMONIC, '', "m/44'/60'/0'/0/1");
    const to = ethers.Wallet.createRandom().address;

    // Samplers: memory every 0.5 s, the head every 50 ms (each new block's arrival), a transfer a second.
    const rss = [];  // [ms, MB]
    const arrivals = [];  // [ms, number]
    let running = true;
    let sent = 0, refused = 0;
    const memory = (async () => {
      while (running) { rss.push([Date.now(), rssMB(pid)]); await sleep(500); }
    })();
    const heads = (async () => {
      let last = Number(await rpc(node.url, 'eth_blockNumber'));
      while (running) {
        try {
          const n = Number(await rpc(node.url, 'eth_blockNumber'));
          for (let b = last + 1; b <= n; b++) arrivals.push([Date.now(), b]);
          last = Math.max(last, n);
        } catch (e) { /* a call that failed is retried */ }
        await sleep(50);
      }
    })();
    const transfers = (async () => {
      let nonce = Number(await rpc(node.url, 'eth_getTransactionCount', [payer.address, 'pending']));
      while (running) {
        const t = Date.now();
        const raw = await payer.signTransaction({ to, value: 1n, gasLimit: 21000n, gasPrice: 1000000000n, nonce,
                                                  chainId: 955101n, type: 0 });
        try {
          await rpc(node.url, 'eth_sendRawTransaction', [raw]);
          nonce++;
          sent++;
        } catch (e) {
          refused++;
          nonce = Number(await rpc(node.url, 'eth_getTransactionCount', [payer.address, 'pending']).catch(() => nonce));
        }
        await sleep(Math.max(0, 1000 - (Date.now() - t)));
      }
    })();

    await sleep(warmupMs);
    const tStart = Date.now();
    const rssStart = rss[rss.length - 1][1];
    const blocksBefore = arrivals.length;
    const args = ['--enode', enode, '--mode', mode, '--seconds', String(seconds), '--connections', String(connections),
                  ...(mode === 'flood' ? [] : ['--signer-key', signer]), ...extra];
    console.log(`node: pid ${pid}, rpc ${node.url}, peers on ${p2pPort}, log ${logFile}`);
    console.log(`attacker: ${attacker} ${args.join(' ').replace(signer, '<development validator key>')}`);
    const peer = spawn(attacker, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    peer.stdout.on('data', (d) => { report += d; });
    const peerExit = await new Promise((r) => peer.on('exit', (code) => r(code)));
    const tEnd = Date.now();
    await sleep(afterMs);
    const rssAfter = rssMB(pid);
    running = false;
    await Promise.all([memory, heads, transfers]);

    const peak = Math.max(...rss.filter(([t]) => t >= tStart && t <= tEnd).map(([, m]) => m));
    const gapIn = (from, until) => {
      const at = arrivals.filter(([t]) => t >= from && t <= until).map(([t]) => t);
      let gap = 0;
      for (let i = 1; i < at.length; i++) gap = Math.max(gap, at[i] - at[i - 1]);
      return { gap: gap / 1000, blocks: at.length };
    };
    const during = gapIn(tStart, tEnd);
    const whole = gapIn(tStart, tEnd + afterMs);
    const log = fs.readFileSync(logFile, 'utf8').split('\n');
    console.log('--- attacker');
    process.stdout.write(report);
    console.log(`attacker exit status: ${peerExit}`);
    console.log('--- node');
    console.log(`attack: ${((tEnd - tStart) / 1000).toFixed(1)} s (signing included), then ${afterMs / 1000} s after`);
    console.log(`RSS start ${rssStart.toFixed(1)} MB, peak during the attack ${peak.toFixed(1)} MB ` +
                `(+${(peak - rssStart).toFixed(1)}), 30 s after ${rssAfter.toFixed(1)} MB (+${(rssAfter - rssStart).toFixed(1)})`);
    console.log(`blocks during the attack: ${during.blocks}, longest gap ${during.gap.toFixed(2)} s; ` +
                `with the 30 s after: ${whole.blocks}, longest gap ${whole.gap.toFixed(2)} s; ` +
                `blocks before the attack: ${blocksBefore}`);
    console.log(`transfers sent: ${sent}, refused by the node: ${refused}`);
    for (const [name, re] of Object.entries(logCounts))
      console.log(`log: ${name}: ${log.filter((l) => re.test(l)).length}`);
  } catch (e) {
    failed = e;
  } finally {
    const r = await stopNode(node);
    console.log(`node stopped: ${r.signal ? `signal ${r.signal}` : `exit ${r.code}`}`);
    if (process.env.KEEP_DIR) console.log(`kept ${dir}`);
    else fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) { console.error(failed); process.exit(1); }
})().catch((e) => { console.error(e); process.exit(1); });
