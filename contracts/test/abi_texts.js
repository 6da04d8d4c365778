'use strict';
// The ABI texts in contracts/abi and their compiled counterparts in contracts/out.
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const abiDir = path.join(root, 'abi');
const outDir = path.join(root, 'out');

/// Every ABI text, as paths relative to contracts/abi ("Editable.json", "20200206/Editable.json").
function abiTexts() {
  const found = [];
  const walk = (dir, prefix) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (e.isDirectory()) walk(path.join(dir, e.name), `${prefix}${e.name}/`);
      else if (e.name.endsWith('.json')) found.push(prefix + e.name);
    }
  };
  walk(abiDir, '');
  return found;
}

function readText(rel) {
  return fs.readFileSync(path.join(abiDir, rel), 'utf8');
}

function readArtifact(rel) {
  const p = path.join(outDir, rel);
  return fs.existsSync(p) ? JSON.parse(fs.readFileSync(p, 'utf8')) : null;
}

const types = (params) => (params || []).map((p) => p.type).join(',');

/// The surface of an ABI that callers depend on: one line per entry, sorted, without parameter names.
function surface(abi) {
  const lines = [];
  for (const e of abi) {
    const mut = e.stateMutability || (e.payable ? 'payable' : e.constant ? 'view' : 'nonpayable');
    switch (e.type) {
      case 'function':
        lines.push(`function ${e.name}(${types(e.inputs)}) returns (${types(e.outputs)}) ${mut}`);
        break;
      case 'constructor':
        lines.push(`constructor(${types(e.inputs)}) ${mut}`);
        break;
      case 'fallback':
      case 'receive':
        lines.push(`${e.type} ${mut}`);
        break;
      case 'event':
        lines.push(`event ${e.name}(${e.inputs.map((p) => (p.indexed ? p.type + ' indexed' : p.type)).join(',')})${e.anonymous ? ' anonymous' : ''}`);
        break;
      default:
        lines.push(`${e.type} ${e.name || ''}(${types(e.inputs)})`);
    }
  }
  return lines.sort();
}

module.exports = { root, abiDir, outDir, abiTexts, readText, readArtifact, surface };
