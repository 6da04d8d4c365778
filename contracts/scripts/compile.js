#!/usr/bin/env node
// Compiles every .sol file below contracts/src with the pinned solc and writes one artifact per contract
// (abi, bytecode, deployedBytecode) to contracts/out/<Contract>.json.
//
//   node scripts/compile.js            write contracts/out (stale artifacts are removed)
//   node scripts/compile.js --check    compile in memory and fail when contracts/out differs
'use strict';
const fs = require('fs');
const path = require('path');
const solc = require('solc');

const root = path.resolve(__dirname, '..');
const srcDir = path.join(root, 'src');
const outDir = path.join(root, 'out');

const settings = {
  evmVersion: 'istanbul',
  optimizer: { enabled: true, runs: 200 },
  metadata: { bytecodeHash: 'none' },
  outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
};

function listSources(dir) {
  const found = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) found.push(...listSources(p));
    else if (e.isFile() && e.name.endsWith('.sol')) found.push(p);
  }
  return found;
}

// Source names are paths relative to contracts/src with forward slashes, so the artifacts do not depend on
// where the repository is checked out.
function sourceName(p) {
  return path.relative(srcDir, p).split(path.sep).join('/');
}

function compile() {
  const sources = {};
  for (const p of listSources(srcDir)) sources[sourceName(p)] = { content: fs.readFileSync(p, 'utf8') };
  const input = { language: 'Solidity', sources, settings };
  const readImport = (name) => {
    const p = path.resolve(srcDir, name);
    if (!p.startsWith(srcDir + path.sep)) return { error: `import outside contracts/src: ${name}` };
    try {
      return { contents: fs.readFileSync(p, 'utf8') };
    } catch (e) {
      return { error: `cannot read ${name}` };
    }
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input), { import: readImport }));
  const errors = (output.errors || []).filter((e) => e.severity === 'error');
  for (const e of output.errors || []) {
    if (e.severity === 'error' || process.env.VYN_SOLC_WARNINGS) process.stderr.write(e.formattedMessage + '\n');
  }
  if (errors.length) throw new Error(`solc: ${errors.length} error(s)`);

  const artifacts = new Map();
  for (const [file, contracts] of Object.entries(output.contracts || {})) {
    for (const [name, c] of Object.entries(contracts)) {
      if (artifacts.has(name)) {
        throw new Error(`contract ${name} is defined in both ${artifacts.get(name).sourceName} and ${file}`);
      }
      artifacts.set(name, {
        contractName: name,
        sourceName: file,
        compiler: `solc ${solc.version()}`,
        abi: c.abi,
        bytecode: '0x' + c.evm.bytecode.object,
        deployedBytecode: '0x' + c.evm.deployedBytecode.object,
      });
    }
  }
  const files = new Map();
  for (const [name, a] of [...artifacts].sort((x, y) => (x[0] < y[0] ? -1 : 1))) {
    files.set(`${name}.json`, JSON.stringify(a, null, 2) + '\n');
  }
  return files;
}

function existing() {
  const files = new Map();
  if (!fs.existsSync(outDir)) return files;
  for (const f of fs.readdirSync(outDir).filter((f) => f.endsWith('.json')).sort()) {
    files.set(f, fs.readFileSync(path.join(outDir, f), 'utf8'));
  }
  return files;
}

function main() {
  const check = process.argv.includes('--check');
  let fresh;
  try {
    fresh = compile();
  } catch (e) {
    process.stderr.write(`compile: ${e.message}\n`);
    return 1;
  }
  const old = existing();
  const changed = [];
  for (const [f, text] of fresh) if (old.get(f) !== text) changed.push(old.has(f) ? `changed ${f}` : `missing ${f}`);
  for (const f of old.keys()) if (!fresh.has(f)) changed.push(`stale ${f}`);
  if (check) {
    if (changed.length) {
      process.stderr.write(`contracts/out is not fresh (run node contracts/scripts/compile.js):\n  ${changed.join('\n  ')}\n`);
      return 1;
    }
    console.log(`contracts/out is fresh (${fresh.size} artifacts)`);
    return 0;
  }
  fs.mkdirSync(outDir, { recursive: true });
  for (const [f, text] of fresh) if (old.get(f) !== text) fs.writeFileSync(path.join(outDir, f), text);
  for (const f of old.keys()) if (!fresh.has(f)) fs.unlinkSync(path.join(outDir, f));
  console.log(`compiled ${fresh.size} contracts into contracts/out${changed.length ? ` (${changed.length} updated)` : ''}`);
  return 0;
}

if (require.main === module) process.exitCode = main();
module.exports = { compile, settings };
