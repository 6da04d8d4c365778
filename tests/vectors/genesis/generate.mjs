// Builds the development genesis (base genesis with one validator and one other keystore account) and
// computes its state root and block hash with the @ethereumjs packages, writing dev_genesis.json.
// Run once with `npm install && node generate.mjs`; the output is committed.
import { writeFileSync } from 'node:fs'
import { createBlockHeader } from '@ethereumjs/block'
import { Common, Hardfork, Mainnet, createCustomCommon } from '@ethereumjs/common'
import { createMPT } from '@ethereumjs/mpt'
import { createAccount, hexToBytes, bytesToHex } from '@ethereumjs/util'

const validator = '0x4a6c8c1c0b5e4b9c1de0d6a3be7cd7a9f5b0e9a1'
const account = '0x7e5f4552091a69125d5dfcb7b8c2659029395bdf'
const wei = (ether) => BigInt(ether) * 10n ** 18n
const alloc = { [validator]: wei(400), [account]: wei(200) }

// Clique extra-data: 32 zero bytes, the validator, 65 zero bytes.
const extra = '0x' + '00'.repeat(32) + validator.slice(2) + '00'.repeat(65)

const trie = await createMPT({ useKeyHashing: true })
for (const [addr, balance] of Object.entries(alloc)) {
  await trie.put(hexToBytes(addr), createAccount({ nonce: 0n, balance }).serialize())
}
const stateRoot = bytesToHex(trie.root())

const common = createCustomCommon({ chainId: 955101 }, Mainnet, { hardfork: Hardfork.Istanbul })
const header = createBlockHeader(
  {
    parentHash: '0x' + '00'.repeat(32),
    coinbase: '0x' + '00'.repeat(20),
    stateRoot,
    difficulty: 1n,
    number: 0n,
    gasLimit: 20000000n,
    gasUsed: 0n,
    timestamp: 0n,
    extraData: extra,
    mixHash: '0x' + '00'.repeat(32),
    nonce: '0x0000000000000000',
  },
  { common, skipConsensusFormatValidation: true },
)

const genesis = {
  config: {
    chainId: 955101,
    homesteadBlock: 0,
    eip150Block: 0,
    eip150Hash: '0x' + '00'.repeat(32),
    eip155Block: 0,
    eip158Block: 0,
    byzantiumBlock: 0,
    constantinopleBlock: 0,
    petersburgBlock: 0,
    istanbulBlock: 0,
    clique: { period: 0, epoch: 1000 },
  },
  nonce: '0x0',
  timestamp: '0x0',
  extraData: extra,
  gasLimit: '0x1312d00',
  difficulty: '0x1',
  mixHash: '0x' + '00'.repeat(32),
  coinbase: '0x' + '00'.repeat(20),
  alloc: Object.fromEntries(Object.entries(alloc).map(([a, b]) => [a.slice(2), { balance: '0x' + b.toString(16) }])),
  number: '0x0',
  gasUsed: '0x0',
  parentHash: '0x' + '00'.repeat(32),
}

const out = { genesis, stateRoot, hash: bytesToHex(header.hash()) }
writeFileSync(new URL('./dev_genesis.json', import.meta.url), JSON.stringify(out, null, 2) + '\n')
console.log(out.stateRoot, out.hash)
