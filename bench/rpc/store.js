// Stores a value in a deployed Probe contract and prints the number of the block that holds the transaction (hex)
// and the topic of the log it emitted (node store.js URL KEY ADDRESS).
'use strict';
const path = require('node:path');
const { ethers } = require(path.join(__dirname, '../../tests/clients/node_modules/ethers'));
const probe = require(path.join(__dirname, '../../tests/clients/probe.json'));
(async () => {
  const provider = new ethers.JsonRpcProvider(process.argv[2], undefined, { staticNetwork: true, pollingInterval: 50 });
  const wallet = new ethers.Wallet(process.argv[3], provider);
  const c = new ethers.Contract(process.argv[4], probe.abi, wallet);
  const receipt = await (await c.store(7)).wait();
  console.log(`0x${receipt.blockNumber.toString(16)} ${receipt.logs[0].topics[0]}`);
  provider.destroy();
})().catch((e) => { console.error(e); process.exit(1); });
