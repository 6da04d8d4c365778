// viem, unchanged, against a development node of vynhubd (`vynhubd start dev`): a storage slot in every form viem
// and other tools write it (pad(0), a short quantity, an empty "0x", a key padded to 32 bytes, a mapping's keccak
// key whose first hex digit is 0) reads the stored value; a slot longer than 32 bytes is refused as an invalid
// argument.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const viem = require('viem');
const { mnemonicToAccount } = require('viem/accounts');
const { MNEMONIC, startDevNode, stopDevNode } = require('./dev_node.js');

let node, httpUrl;

before(async () => {
  node = await startDevNode('vyn-viem-');
  httpUrl = node.httpUrl;
});

after(() => stopDevNode(node));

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
