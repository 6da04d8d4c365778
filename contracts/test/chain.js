'use strict';
// A local chain for contract tests: ganache in this process, serving JSON-RPC on 127.0.0.1 with the
// istanbul rules, and helpers to deploy the compiled artifacts with ethers.
const path = require('path');
const ganache = require('ganache');
const { ethers } = require('ethers');

const outDir = path.resolve(__dirname, '..', 'out');

async function startChain() {
  const server = ganache.server({
    chain: { hardfork: 'istanbul' },
    logging: { quiet: true },
    wallet: { totalAccounts: 5, defaultBalance: 1000 },
    miner: { blockGasLimit: 30000000 },
  });
  await server.listen(0, '127.0.0.1');
  const { port } = server.address();
  const provider = new ethers.JsonRpcProvider(`http://127.0.0.1:${port}`, undefined, {
    staticNetwork: true,
    batchMaxCount: 1,
    pollingInterval: 10,
  });
  const accounts = await provider.listAccounts();
  return { server, provider, accounts, close: async () => { provider.destroy(); await server.close(); } };
}

function artifact(name) {
  return require(path.join(outDir, `${name}.json`));
}

/// Deploys an artifact ("BaseLibraryFactory", "20200206/BaseFactory") and waits for its receipt.
async function deploy(signer, name, ...args) {
  const a = artifact(name);
  const factory = new ethers.ContractFactory(a.abi, a.bytecode, signer);
  const c = await factory.deploy(...args, { gasLimit: 20000000 });
  const receipt = await c.deploymentTransaction().wait();
  return { contract: c, receipt };
}

/// A contract object for a deployed address with an artifact's ABI.
function at(name, address, runner) {
  return new ethers.Contract(address, artifact(name).abi, runner);
}

/// Sends a transaction and waits for its receipt. Without a gas limit of the caller's, the estimate is
/// raised by half: the chain's estimate can fall short for storage writes that get refunds.
async function send(contract, method, ...args) {
  const last = args[args.length - 1];
  const hasOverrides = last !== null && typeof last === 'object' && !Array.isArray(last) && 'gasLimit' in last;
  if (!hasOverrides) {
    const estimate = await contract[method].estimateGas(...args);
    args.push({ gasLimit: (estimate * 3n) / 2n + 50000n });
  }
  const tx = await contract[method](...args);
  try {
    return await tx.wait();
  } catch (e) {
    if (e.receipt) return e.receipt; // mined but failed: the caller looks at the receipt
    throw e;
  }
}

module.exports = { startChain, deploy, at, send, artifact, ethers };
