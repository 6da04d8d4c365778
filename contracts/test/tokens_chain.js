'use strict';
// A local chain for contract tests: ganache in this process, serving JSON-RPC on 127.0.0.1 with the
// Istanbul rules, a few funded accounts with known keys, and deployment from the compiled artifacts.
const net = require('net');
const fs = require('fs');
const path = require('path');
const ganache = require('ganache');
const { ethers } = require('ethers');

const outDir = path.resolve(__dirname, '..', 'out');

// Fixed private keys of the test accounts (index 0 deploys by default).
const kKeys = Array.from({ length: 6 }, (_, i) => '0x' + (i + 1).toString(16).padStart(64, '7'));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startChain() {
  const server = ganache.server({
    logging: { quiet: true },
    chain: { hardfork: 'istanbul', chainId: 1337 },
    wallet: { accounts: kKeys.map((secretKey) => ({ secretKey, balance: ethers.parseEther('1000') })) },
  });
  const port = await freePort();
  await server.listen(port, '127.0.0.1');
  const provider = new ethers.JsonRpcProvider(`http://127.0.0.1:${port}`, undefined, { staticNetwork: true,
    cacheTimeout: -1 });
  const wallets = kKeys.map((k) => new ethers.Wallet(k, provider));
  const keys = kKeys.map((k) => new ethers.SigningKey(k));
  const close = async () => {
    provider.destroy();
    await server.close();
  };
  return { server, provider, wallets, keys, close };
}

function artifact(name) {
  return JSON.parse(fs.readFileSync(path.join(outDir, `${name}.json`), 'utf8'));
}

async function deploy(signer, name, args = [], overrides = {}) {
  const a = artifact(name);
  const c = await new ethers.ContractFactory(a.abi, a.bytecode, signer).deploy(...args, overrides);
  await c.waitForDeployment();
  return c;
}

/// Sends a transaction and returns its receipt; a revert rejects.
async function mined(txPromise) {
  const tx = await txPromise;
  return tx.wait();
}

/// The revert reason of a failing transaction or call, or null when it succeeds.
async function reverts(txPromise) {
  try {
    const tx = await txPromise;
    if (tx && typeof tx.wait === 'function') await tx.wait();
    return null;
  } catch (e) {
    return e.reason || e.shortMessage || e.message || 'reverted';
  }
}

/// Bytes32 key of a text: its bytes followed by zero bytes, cut after 32.
function key32(text) {
  const b = Buffer.alloc(32);
  Buffer.from(text, 'utf8').copy(b, 0, 0, 32);
  return '0x' + b.toString('hex');
}

module.exports = { startChain, artifact, deploy, mined, reverts, key32, outDir };
