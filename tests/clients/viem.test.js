// viem, unchanged, against a development node of vynhubd (`vynhubd start dev`): a storage slot in every form viem
// and other tools write it (pad(0), a short quantity, an empty "0x", a key padded to 32 bytes, a mapping's keccak
// key whose first hex digit is 0) reads the stored value; a slot longer than 32 bytes is refused as an invalid
// argument.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const viem = require('viem');
const { mnemonicToAccount } = require('viem/accounts');

// The funded development account: account 0 of the development mnemonic.
const MNEMONIC = 'legal nerve gate bunker level aim jewel trophy cabbage insane equal leader';
const vynhubd = process.env.VYNHUBD;

let child, dir, httpUrl;

before(async () => {
  assert.ok(vynhubd, 'VYNHUBD names the node program');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vyn-viem-'));
  const args = ['--datadir', dir, '--verbosity', '2', 'start', 'dev', '--rpcport', '0', '--port', '0', '--vynport', '0'];
  child = spawn(vynhubd, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, HOME: dir } });
  httpUrl = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const h = buf.match(/HTTP JSON-RPC: +(\S+)/);
      if (h) resolve(h[1]);
    });
    child.on('exit', (code) => reject(new Error('node exited with ' + code)));
  });
});

after(async () => {
  if (child) {
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    child.kill('SIGINT');
    assert.strictEqual(await exited, 0, 'the node stops cleanly on an interrupt');
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('storage slots as viem and other tools write them', async () => {
  const chain = viem.defineChain({
    id: 955101,
    name: 'vynhub dev',
    nativeCurrency: { name: 'Ether', symbol: 'ETH', decimals: 18 },
    rpcUrls: { default: { http: [httpUrl] } },
  });
  const transport = viem.http(httpUrl);
  const client = viem.createPublicClient({ chain, transport, pollingInterval: 50 });
  const wallet = viem.createWalletClient({ chain, transport, account: mnemonicToAccount(MNEMONIC) });

  // A mapping at slot 0: the key whose slot (keccak of the key and 0) begins with a zero digit.
  let mapped;
  for (let k = 0n; ; k++) {
    mapped = viem.keccak256(viem.encodeAbiParameters([{ type: 'uint256' }, { type: 'uint256' }], [k, 0n]));
    if (mapped[2] === '0') break;
  }
  // SSTORE(0, 0x11), SSTORE(mapped, 0x22), and no code left.
  const init = `0x6011600055${'6022'}7f${mapped.slice(2)}5500`;
  const hash = await wallet.sendTransaction({ data: init, gas: 100000n });
  const receipt = await client.waitForTransactionReceipt({ hash });
  assert.strictEqual(receipt.status, 'success');
  const address = receipt.contractAddress;

  const word = (v) => viem.pad(viem.numberToHex(v));
  const unpadded = '0x' + mapped.slice(2).replace(/^0+/, '');
  const rows = [
    ['pad(0)', viem.pad('0x0'), word(0x11)],
    ['numberToHex(0)', viem.numberToHex(0), word(0x11)],
    ['0x00', '0x00', word(0x11)],
    ['0x', '0x', word(0x11)],
    ['a zero-led keccak slot', mapped, word(0x22)],
    ['the same without its leading zeros', unpadded, word(0x22)],
    ['toHex(keccak slot)', viem.numberToHex(viem.hexToBigInt(mapped), { size: 32 }), word(0x22)],
    ['an empty slot', viem.pad('0x1'), word(0)],
  ];
  for (const [what, slot, want] of rows) {
    assert.strictEqual(await client.getStorageAt({ address, slot }), want, what);
    assert.strictEqual(await client.getStorageAt({ address, slot, blockNumber: receipt.blockNumber }), want, `${what} at a number`);
  }
  await assert.rejects(client.getStorageAt({ address, slot: viem.pad('0x0', { size: 33 }) }), (e) => {
    const rpc = e.walk((c) => typeof c?.code === 'number');
    assert.strictEqual(rpc.code, -32602, String(e));
    assert.match(rpc.details ?? rpc.message, /storage slot longer than 32 bytes/);
    return true;
  });
});
