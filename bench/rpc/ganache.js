// Serves ganache on 127.0.0.1:PORT with the istanbul rules and one funded key (node ganache.js PORT KEY).
'use strict';
const path = require('node:path');
const ganache = require(path.join(__dirname, '../../contracts/node_modules/ganache'));
const server = ganache.server({
  logging: { quiet: true },
  chain: { hardfork: 'istanbul', chainId: 1337 },
  wallet: { accounts: [{ secretKey: process.argv[3], balance: '0x' + (10n ** 24n).toString(16) }] },
});
server.listen(Number(process.argv[2]), '127.0.0.1', (err) => {
  if (err) { console.error(err); process.exit(1); }
  console.log('READY');
});
