#!/usr/bin/env node
// Compiles every .sol file below contracts/src with the pinned solc and writes one artifact per contract
// (abi, bytecode, deployedBytecode) to contracts/out/<Contract>.json. Contracts of an earlier dated version
// live in contracts/src/v<YYYYMMDD>/ and go to contracts/out/<YYYYMMDD>/<Contract>.json, so a name may be
// used once per version.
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

// out/ path of a contract's artifact: <Contract>.json, or <YYYYMMDD>/<Contract>.json for dated versions.
function artifactPath(file, name) {
  const m = /^v(\d{8})\//.exec(file);
  return m ? `${m[1]}/${name}.json` : `${name}.json`;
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
      const key = artifactPath(file, name);
      if (artifacts.has(key)) {
        throw new Error(`contract ${name} is defined in both ${artifacts.get(key).sourceName} and ${file}`);
      }
      artifacts.set(key, {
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
  for (const [key, a] of [...artifacts].sort((x, y) => (x[0] < y[0] ? -1 : 1))) {
    files.set(key, JSON.stringify(a, null, 2) + '\n');
  }
  return files;
}

function existing() {
  const files = new Map();
  const walk = (dir, prefix) => {
    if (!fs.existsSync(dir)) return;
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(dir, e.name), `${prefix}${e.name}/`);
      else if (e.name.endsWith('.json')) files.set(prefix + e.name, fs.readFileSync(path.join(dir, e.name), 'utf8'));
    }
  };
  walk(outDir, '');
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
  for (const [f, text] of fresh) {
    if (old.get(f) === text) continue;
    fs.mkdirSync(path.dirname(path.join(outDir, f)), { recursive: true });
    fs.writeFileSync(path.join(outDir, f), text);
  }
  for (const f of old.keys()) if (!fresh.has(f)) fs.unlinkSync(path.join(outDir, f));
  console.log(`compiled ${fresh.size} contracts into contracts/out${changed.length ? ` (${changed.length} updated)` : ''}`);
  return 0;
}

if (require.main === module) process.exitCode = main();
module.exports = { compile, settings, artifactPath };
