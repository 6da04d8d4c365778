// ethers.js, unchanged, against a development node of vynhubd (`vynhubd start dev`) over HTTP and WebSocket:
// deployment, calls, transactions and receipts, logs by filter, gas estimation, a revert reason, reads at a block
// named by its hash, a creation call and a logs subscription.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('ethers');
const { MNEMONIC, startDevNode, stopDevNode } = require('./dev_node.js');

const KEY = ethers.HDNodeWallet.fromPhrase(MNEMONIC, '', "m/44'/60'/0'/0/0").privateKey;
const probe = JSON.parse(fs.readFileSync(path.join(__dirname, 'probe.json'), 'utf8'));

let node, httpUrl, wsUrl;

before(async () => {
  node = await startDevNode('vyn-clients-', { ws: true });
  ({ httpUrl, wsUrl } = node);
});

after(() => stopDevNode(node));

test('deploy, call, transact, estimate, revert reason and logs over HTTP', async () => {
  // No client-side answer cache: blocks here come within milliseconds, faster than the cache's lifetime.
  const provider = new ethers.JsonRpcProvider(httpUrl, undefined, { staticNetwork: true, pollingInterval: 50, cacheTimeout: -1 });
  const net = await provider.getNetwork();
  assert.strictEqual(net.chainId, 955101n);
  const wallet = new ethers.Wallet(KEY, provider);

  const factory = new ethers.ContractFactory(probe.abi, probe.bytecode, wallet);
  const contract = await factory.deploy();
  await contract.waitForDeployment();
  const address = await contract.getAddress();
  assert.ok((await provider.getCode(address)).length > 2);
  assert.strictEqual(await contract.value(), 0n);

  const gas = await contract.store.estimateGas(42n);
  assert.ok(gas > 21000n && gas < 100000n, `estimate ${gas}`);
  const tx = await contract.store(42n);
  const receipt = await tx.wait();
  assert.strictEqual(receipt.status, 1);
  assert.strictEqual(await contract.value(), 42n);

  const to = ethers.Wallet.createRandom().address;
  const sent = await wallet.sendTransaction({ to, value: 1234n });
  await sent.wait();
  assert.strictEqual(await provider.getBalance(to), 1234n);
  const fetched = await provider.getTransaction(sent.hash);
  assert.strictEqual(fetched.to, to);
  assert.strictEqual(fetched.value, 1234n);

  await assert.rejects(contract.mustBePositive(0n), (e) => {
    assert.strictEqual(e.reason, 'value must be positive');
    return true;
  });
  assert.strictEqual(await contract.mustBePositive(5n), 5n);

  const logs = await contract.queryFilter(contract.filters.Stored(wallet.address), 0, 'latest');
  assert.strictEqual(logs.length, 1);
  assert.strictEqual(logs[0].args.value, 42n);
  assert.strictEqual(logs[0].transactionHash, receipt.hash);

  const block = await provider.getBlock(receipt.blockNumber);
  assert.strictEqual(block.hash, receipt.blockHash);
  provider.destroy();
});

test('reads at a block named by its hash, and what a creation call returns', async () => {
  const provider = new ethers.JsonRpcProvider(httpUrl, undefined, { staticNetwork: true, pollingInterval: 50, cacheTimeout: -1 });
  const wallet = new ethers.Wallet(KEY, provider);
  const to = ethers.Wallet.createRandom().address;
  const sentFirst = await wallet.sendTransaction({ to, value: 1n });
  const first = await sentFirst.wait();
  const second = await (await wallet.sendTransaction({ to, value: 2n })).wait();
  assert.notStrictEqual(first.blockHash, second.blockHash);
  // ethers sends the hash bare in the block parameter.
  assert.strictEqual(await provider.getBalance(to, first.blockHash), 1n);
  assert.strictEqual(await provider.getBalance(to, second.blockHash), 3n);
  assert.strictEqual(await provider.getTransactionCount(wallet.address, first.blockHash), sentFirst.nonce + 1);
  assert.strictEqual(await provider.call({ to, data: '0x12345678', blockTag: first.blockHash }), '0x');
  await assert.rejects(provider.getBalance(to, 'safe'), /block tag \\?"safe\\?" is not supported/);
  // PUSH2 0xabcd PUSH1 0 MSTORE PUSH1 2 PUSH1 30 RETURN: a call of creation code answers what it returns.
  assert.strictEqual(await provider.call({ data: '0x61abcd6000526002601ef3' }), '0xabcd');
  provider.destroy();
});

test('a logs subscription over WebSocket', async () => {
  // Transactions go over HTTP (its provider polls for receipts); the WebSocket provider holds the subscription.
  // A chain that seals only when transactions wait has no later block to wake a WebSocket-side receipt wait.
  const http = new ethers.JsonRpcProvider(httpUrl, undefined, { staticNetwork: true, pollingInterval: 50, cacheTimeout: -1 });
  const wallet = new ethers.Wallet(KEY, http);
  const deployed = await new ethers.ContractFactory(probe.abi, probe.bytecode, wallet).deploy();
  await deployed.waitForDeployment();
  const provider = new ethers.WebSocketProvider(wsUrl);
  // The node's answers to the client's logs subscription and its end, seen as they come back: the test waits
  // for them instead of guessing how long they take.
  const answered = { eth_subscribe: 0, eth_unsubscribe: 0 };
  const send = provider.send.bind(provider);
  provider.send = async (method, params) => {
    const result = await send(method, params);
    if (method in answered) answered[method]++;
    return result;
  };
  const waitFor = async (cond, what) => {
    for (const end = Date.now() + 20000; !cond(); await new Promise((r) => setTimeout(r, 10)))
      if (Date.now() > end) throw new Error(what + ' within 20 s');
  };
  const contract = new ethers.Contract(await deployed.getAddress(), probe.abi, provider);
  const got = new Promise((resolve) => contract.on('Stored', (who, value) => resolve([who, value])));
  // The subscription is in place on the node before the event happens.
  await waitFor(() => answered.eth_subscribe > 0, 'no answer to eth_subscribe');
  await (await deployed.store(7n)).wait();
  let timer;
  const [who, value] = await Promise.race([
    got,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('no event within 20 s')), 20000);
    }),
  ]);
  clearTimeout(timer);
  assert.strictEqual(who, wallet.address);
  assert.strictEqual(value, 7n);
  await contract.removeAllListeners();
  await provider.removeAllListeners();
  // The client's unsubscribe call is answered before the socket goes away.
  await waitFor(() => answered.eth_unsubscribe > 0, 'no answer to eth_unsubscribe');
  await provider.destroy();
  http.destroy();
});
