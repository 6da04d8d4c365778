'use strict';
// Checks of the compiled artifacts: fresh, within the code size limit, agreeing with the ABI texts, and
// carrying the selectors that callers probe for in deployed code.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { compile } = require('../scripts/compile.js');
const { abiTexts, readText, readArtifact, surface, outDir } = require('./abi_texts.js');

const kMaxCodeSize = 24576;

let compiled;
const fresh = () => (compiled ??= compile());

test('recompiling the sources gives the committed artifacts', () => {
  const files = fresh();
  for (const [file, text] of files) {
    const p = path.join(outDir, file);
    assert.ok(fs.existsSync(p), `contracts/out/${file} is missing`);
    assert.equal(fs.readFileSync(p, 'utf8'), text, `contracts/out/${file} is stale`);
  }
  const committed = [];
  const walk = (dir, prefix) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(dir, e.name), `${prefix}${e.name}/`);
      else if (e.name.endsWith('.json')) committed.push(prefix + e.name);
    }
  };
  walk(outDir, '');
  for (const f of committed) assert.ok(files.has(f), `contracts/out/${f} has no source`);
});

test('deployed code of every contract is within the size limit', () => {
  for (const [file, text] of fresh()) {
    const code = JSON.parse(text).deployedBytecode;
    const size = (code.length - 2) / 2;
    assert.ok(size <= kMaxCodeSize, `${file}: ${size} bytes of deployed code`);
  }
});

test('each compiled ABI agrees with its ABI text', () => {
  const texts = abiTexts();
  assert.ok(texts.length > 0);
  for (const rel of texts) {
    const art = readArtifact(rel);
    assert.ok(art, `no compiled contract for contracts/abi/${rel}`);
    assert.deepEqual(surface(art.abi), surface(JSON.parse(readText(rel))), `contracts/abi/${rel}`);
  }
});

// Stated byte lengths of the ABI texts.
const kTextLengths = {
  'AccessIndexor.json': 11839,
  'BaseAccessControlGroup.json': 23489,
  'BaseAccessWalletFactory.json': 1561,
  'BaseContentFactory.json': 2570,
  'BaseContent.json': 16629,
  'BaseContentSpace.json': 19833,
  'BaseLibrary.json': 16771,
  'BaseGroupFactory.json': 1554,
  'BaseLibraryFactory.json': 1595,
  'BaseTypeFactory.json': 1751,
  'ContentFactoryHelper.json': 158,
  'Editable.json': 7170,
  'Ownable.json': 1354,
  'IAdmin.json': 183,
  'ICheckAccess.json': 184,
  'KmsManager.json': 3074,
  'UserSpace.json': 518,
  'Node.json': 2335,
  'Accessible.json': 3184,
  'NodeSpace.json': 3889,
  'BaseContentType.json': 7289,
  'Container.json': 10209,
  'BaseAccessWallet.json': 23494,
  'CounterObject.json': 3015,
  'MetaObject.json': 1938,
  '20200206/AccessIndexor.json': 11441,
  '20200206/BaseAccessWalletFactory.json': 1291,
  '20200206/BaseContentFactory.json': 1358,
  '20200206/BaseFactory.json': 1481,
  '20200206/BaseGroupFactory.json': 1284,
  '20200206/BaseLibraryFactory.json': 1325,
  '20200206/BaseContentFactoryExt.json': 3055,
  '20200206/Editable.json': 4236,
  '20200803/BaseContentFactory.json': 3055,
  '20190331/BaseContentSpace.json': 6554,
  '20190331/BaseLibrary.json': 9718,
  '20190331/BaseContent.json': 10521,
  '20190331/BaseAccessControlGroup.json': 3340,
  '20190331/BaseContentType.json': 2306,
};

test('each ABI text has its stated length and form', () => {
  for (const [rel, want] of Object.entries(kTextLengths)) {
    const text = readText(rel);
    assert.equal(Buffer.byteLength(text), want, `contracts/abi/${rel}`);
    // Compact form: re-serialising the parsed text gives the same bytes.
    assert.equal(JSON.stringify(JSON.parse(text)), text, `contracts/abi/${rel} is not compact`);
  }
});

// PUSH4 probes: callers look for the byte 0x63 followed by a selector in deployed code.
const kProbes = [
  // [artifact, selector, present]
  ['BaseContentFactory.json', '4dcc1d29', true], // executeAccessBatch, seven lists
  ['20200803/BaseContentFactory.json', '4dcc1d29', false],
  ['BaseAccessWallet.json', '5d7cf830', true], // setEntityRights(uint8,address,uint8,uint8)
  ['BaseAccessWallet.json', '2fa5c842', true], // cleanUpAll()
  ['BaseAccessControlGroup.json', '2fa5c842', true],
  ['BaseContent.json', 'ac55c906', true], // getMeta(bytes)
  ['BaseLibrary.json', 'ac55c906', true],
  ['BaseContentSpace.json', 'ac55c906', true],
  ['BaseContent.json', '24d7806c', true], // isAdmin(address)
  ['BaseContentSpace.json', '24d7806c', true],
  ['BaseContent.json', '1bf7a912', true], // accessRequestV3(bytes32[],address[])
];

test('deployed code carries the selectors callers probe for', () => {
  for (const [rel, selector, present] of kProbes) {
    const art = readArtifact(rel);
    assert.ok(art, `no artifact ${rel}`);
    const code = Buffer.from(art.deployedBytecode.slice(2), 'hex');
    assert.equal(code.includes(Buffer.from('63' + selector, 'hex')), present, `${rel}: PUSH4 ${selector}`);
  }
});
