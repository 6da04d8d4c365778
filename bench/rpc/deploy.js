// Deploys the client tests' Probe contract with a funded key and prints its address and the hash of the
// transaction that created it (node deploy.js URL KEY).
'use strict';
const path = require('node:path');
const { ethers } = require(path.join(__dirname, '../../tests/clients/node_modules/ethers'));
const probe = require(path.join(__dirname, '../../tests/clients/probe.json'));
(async () => {
  const provider = new ethers.JsonRpcProvider(process.argv[2], undefined, { staticNetwork: true, pollingInterval: 50 });
  const wallet = new ethers.Wallet(process.argv[3], provider);
  const c = await new ethers.ContractFactory(probe.abi, probe.bytecode, wallet).deploy();
  await c.waitForDeployment();
  console.log(`${await c.getAddress()} ${c.deploymentTransaction().hash}`);
  provider.destroy();
})().catch((e) => { console.error(e); process.exit(1); });
