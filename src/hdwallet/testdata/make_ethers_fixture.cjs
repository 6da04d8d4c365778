// Writes ethers_accounts.json: for each mnemonic, the addresses and keys that ethers derives at
// m/44'/60'/0'/0/i (i = 0..9) and the node keys at m/44'/60'/0'/0/i/0 (i = 0..2), empty passphrase.
// Run from tests/clients, where ethers is installed: node ../../src/hdwallet/testdata/make_ethers_fixture.cjs
const { createRequire } = require("node:module");
const { writeFileSync } = require("node:fs");
const { join } = require("node:path");
const { HDNodeWallet } = createRequire(join(process.cwd(), "package.json"))("ethers");

const mnemonics = [
  "legal nerve gate bunker level aim jewel trophy cabbage insane equal leader",
  "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
  "legal winner thank year wave sausage worth useful legal winner thank yellow",
  "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
  "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
  "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group space point ten exist slush involve unfold",
];
const out = [];
for (const m of mnemonics) {
  const accounts = [];
  for (let i = 0; i < 10; i++) {
    const w = HDNodeWallet.fromPhrase(m, "", `m/44'/60'/0'/0/${i}`);
    accounts.push({ address: w.address, privateKey: w.privateKey });
  }
  const nodeKeys = [];
  for (let i = 0; i < 3; i++) nodeKeys.push(HDNodeWallet.fromPhrase(m, "", `m/44'/60'/0'/0/${i}/0`).privateKey);
  out.push({ mnemonic: m, accounts, nodeKeys });
}
writeFileSync(join(__dirname, "ethers_accounts.json"), JSON.stringify(out, null, 1) + "\n");
