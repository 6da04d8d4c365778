'use strict';
// NFT collections, their proxy registry and mint helper, and the fungible token, on a local chain.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ethers } = require('ethers');
const { startChain, artifact, deploy, mined, reverts } = require('./tokens_chain.js');

const abiDir = path.resolve(__dirname, '..', 'abi');

test('token ABI texts have their lengths and NFT code carries the probed selectors', () => {
  const lengths = [
    ['VynToken.json', 5206], ['VynTokenHelper.json', 3577], ['TransferProxyRegistry.json', 1978],
    ['VynTradable.json', 11643], ['VynTradableLocal.json', 12321], ['IERC165.json', 193],
    ['IERC721Enumerable.json', 3317], ['IERC721Metadata.json', 3218], ['TradableOwnable.json', 865],
  ];
  for (const [rel, want] of lengths) {
    assert.equal(Buffer.byteLength(fs.readFileSync(path.join(abiDir, rel), 'utf8')), want, rel);
  }
  const probes = [
    // [contract, selector, present]
    ['VynTradable', '938e3d7b', true], // setContractURI(string)
    ['VynTradable', '3d60d0a8', true], // mintSignedWithTokenURI(...)
    ['VynTradable', '162094c4', true], // setTokenURI(uint256,string)
    ['VynTradable', '97cc0889', false], // mintHoldWithTokenURI(...)
    ['VynTradableLocal', '97cc0889', true],
    ['VynTradableLocal', '3d60d0a8', true],
  ];
  for (const [name, sel, present] of probes) {
    const code = Buffer.from(artifact(name).deployedBytecode.slice(2), 'hex');
    assert.equal(code.includes(Buffer.from('63' + sel, 'hex')), present, `${name} ${sel}`);
  }
});

test('tokens on a chain', async (t) => {
  const chain = await startChain();
  t.after(() => chain.close());
  const [owner, holder, stranger, other] = chain.wallets;
  const [ownerA, holderA, strangerA, otherA] = await Promise.all(chain.wallets.slice(0, 4).map((w) => w.getAddress()));
  const [ownerKey, holderKey, strangerKey] = chain.keys;
  const Z = ethers.ZeroAddress;
  const newNft = (local, cap, hold = 0) =>
    local ? deploy(owner, 'VynTradableLocal', ['Coll', 'COL', 'ipfs://c', Z, 0, cap, hold])
      : deploy(owner, 'VynTradable', ['Coll', 'COL', 'ipfs://c', Z, 0, cap]);
  const eventNames = (c, rc) => rc.logs.map((l) => c.interface.parseLog(l)?.name);
  const ids = async (nft) => {
    const n = Number(await nft.totalSupply());
    const out = [];
    for (let i = 0; i < n; i++) out.push(Number(await nft.tokenByIndex(i)));
    return out.sort();
  };

  for (const local of [false, true]) {
    await t.test(`${local ? 'local' : 'plain'} collection: mints, cap, ordinals, burns and minters`, async () => {
      const nft = await newNft(local, 3);
      for (const id of [11, 12, 13]) {
        const rc = await mined(nft.mintWithTokenURI(holderA, id, `u${id}`));
        assert.deepEqual(eventNames(nft, rc), ['Transfer']);
      }
      assert.deepEqual([await nft.ordinalOfToken(11), await nft.ordinalOfToken(13)], [1n, 3n]);
      assert.match(await reverts(nft.mintWithTokenURI.staticCall(holderA, 14, 'u')), /cap reached/);
      assert.match(await reverts(nft.mintWithTokenURI.staticCall(holderA, 12, 'u')), /already minted/);
      await mined(nft.connect(holder).burn(12));
      assert.deepEqual(await ids(nft), [11, 13]);
      assert.equal(await nft.minted(), 3n);
      assert.equal(await nft.exists(12), false);
      assert.notEqual(await reverts(nft.ordinalOfToken(12)), null);
      // A burnt token leaves the cap used: mints stay refused.
      assert.match(await reverts(nft.mintWithTokenURI.staticCall(holderA, 12, 'u')), /cap reached/);
      assert.deepEqual([await nft.balanceOf(holderA), await nft.tokenOfOwnerByIndex(holderA, 1)], [2n, 13n]);
      assert.equal(await nft.tokenURI(13), 'u13');

      assert.match(await reverts(nft.connect(stranger).burn.staticCall(11)), /may not burn/);
      assert.match(await reverts(nft.connect(stranger).addMinter.staticCall(strangerA)), /may not add/);
      const rc = await mined(nft.addMinter(strangerA));
      assert.deepEqual(eventNames(nft, rc), ['MinterAdded']);
      assert.equal(await nft.isMinter(strangerA), true);
      for (const iface of ['0x01ffc9a7', '0x80ac58cd', '0x5b5e139f', '0x780e9d63']) {
        assert.equal(await nft.supportsInterface(iface), true, iface);
      }
      assert.equal(await nft.supportsInterface('0xffffffff'), false);
    });
  }

  await t.test('isMinterSigned answers true exactly when mintSignedWithTokenURI mints', async () => {
    const nft = await newNft(true, 4);
    const nftA = await nft.getAddress();
    const sign = (key, to, id, uri) => {
      const s = key.sign(ethers.solidityPackedKeccak256(['address', 'address', 'uint256', 'string'], [nftA, to, id, uri]));
      return [s.v, s.r, s.s];
    };
    await mined(nft.mintWithTokenURI(holderA, 1, 'one'));
    const cases = [
      // [name, to, tokenId, tokenURI, signature, mints]
      ['minter signature', holderA, 2, 'two', sign(ownerKey, holderA, 2, 'two'), true],
      ['same signature again', holderA, 2, 'two', sign(ownerKey, holderA, 2, 'two'), false],
      ['existing token', holderA, 1, 'one', sign(ownerKey, holderA, 1, 'one'), false],
      ['signer is not a minter', holderA, 3, 'x', sign(strangerKey, holderA, 3, 'x'), false],
      ['other URI than signed', holderA, 3, 'y', sign(ownerKey, holderA, 3, 'x'), false],
      ['other receiver than signed', otherA, 3, 'x', sign(ownerKey, holderA, 3, 'x'), false],
      ['v as 0 or 1', holderA, 3, 'x', (([v, r, s]) => [v - 27, r, s])(sign(ownerKey, holderA, 3, 'x')), true],
      ['zero receiver', Z, 4, 'z', sign(ownerKey, Z, 4, 'z'), false],
      ['zero signature', holderA, 4, 'z', [27, ethers.ZeroHash, ethers.ZeroHash], false],
      ['last token under the cap', holderA, 4, 'z', sign(ownerKey, holderA, 4, 'z'), true],
      ['over the cap', holderA, 5, 'w', sign(ownerKey, holderA, 5, 'w'), false],
    ];
    for (const [name, to, id, uri, [v, r, s], mints] of cases) {
      const pre = await nft.isMinterSigned(to, id, uri, v, r, s);
      const err = await reverts(nft.connect(stranger).mintSignedWithTokenURI(to, id, uri, v, r, s));
      assert.equal(pre, mints, `${name}: view`);
      assert.equal(err === null, mints, `${name}: mint (${err})`);
    }
    // A signature mints once, even after its token is burnt.
    await mined(nft.connect(holder).burn(2));
    const [v, r, s] = sign(ownerKey, holderA, 2, 'two');
    assert.equal(await nft.isMinterSigned(holderA, 2, 'two', v, r, s), false);
  });

  await t.test('holds keep tokens of the local collection in place until they end', async () => {
    const nft = await newNft(true, 0, 100);
    await mined(nft.mintWithTokenURI(holderA, 1, 'held'));
    await mined(nft.mintHoldWithTokenURI(holderA, 2, 'free', 0));
    await mined(nft.mintHoldWithTokenURI(holderA, 3, 'short', 10));
    assert.equal(await nft.defHoldSecs(), 100n);
    assert.equal(await nft._allTokensHolds(2), 0n);
    const h = holder.connect(chain.provider);
    const move = (id) => reverts(nft.connect(h).transferFrom.staticCall(holderA, otherA, id));
    assert.match(await move(1), /on hold/);
    assert.match(await move(3), /on hold/);
    assert.equal(await move(2), null);
    await chain.provider.send('evm_increaseTime', [50]);
    await chain.provider.send('evm_mine', []);
    assert.match(await move(1), /on hold/);
    await mined(nft.connect(holder).transferFrom(holderA, otherA, 3));
    await chain.provider.send('evm_increaseTime', [60]);
    await chain.provider.send('evm_mine', []);
    await mined(nft.connect(holder).transferFrom(holderA, otherA, 1));
    assert.equal(await nft.ownerOf(1), otherA);
    // The plain collection has no holds to read.
    const plain = new ethers.Contract(await (await newNft(false, 0)).getAddress(), artifact('VynTradableLocal').abi,
      chain.provider);
    assert.notEqual(await reverts(plain._allTokensHolds(1)), null);
  });

  await t.test('transfers carry the transfer fee; the owner withdraws it', async () => {
    const nft = await newNft(false, 0);
    await mined(nft.mintWithTokenURI(holderA, 1, 'u'));
    const rc = await mined(nft.setBaseTransferFee(1000));
    assert.deepEqual(eventNames(nft, rc), ['BaseTransferFeeSet']);
    assert.match(await reverts(nft.connect(holder).transferFrom.staticCall(holderA, otherA, 1, { value: 999 })), /fee/);
    const safe = nft.connect(holder)['safeTransferFrom(address,address,uint256)'];
    // A contract without the receiver hook is refused by a safe transfer.
    assert.match(await reverts(safe.staticCall(holderA, await nft.getAddress(), 1, { value: 1000 })), /refused/);
    await mined(safe(holderA, otherA, 1, { value: 1000 }));
    assert.match(await reverts(nft.connect(stranger).withdraw.staticCall(1000)), /not the owner/);
    await mined(nft.withdraw(1000));
    assert.equal(await chain.provider.getBalance(await nft.getAddress()), 0n);
  });

  await t.test('the proxy registry sets URIs and moves approved tokens for its owner only', async () => {
    const nft = await newNft(false, 0);
    const nftA = await nft.getAddress();
    for (const id of [1, 2, 3]) await mined(nft.mintWithTokenURI(holderA, id, 'old'));
    const reg = await deploy(owner, 'TransferProxyRegistry');
    const regA = await reg.getAddress();
    // Not yet installed: the collection refuses the registry.
    assert.notEqual(await reverts(reg.proxySetTokenURI.staticCall(nftA, 1, 'new')), null);
    const rcSet = await mined(nft.setProxyRegistryAddress(regA));
    const ev = nft.interface.parseLog(rcSet.logs[0]);
    assert.deepEqual([ev.name, ev.args.proxyType, ev.args.newAddr], ['SetProxyAddress', 1n, regA]);
    const rc = await mined(reg.proxySetTokenURIMany(nftA, [1, 2, 3], ['new', 'new', 'new']));
    assert.deepEqual(rc.logs.map((l) => nft.interface.parseLog(l).name), ['SetTokenURI', 'SetTokenURI', 'SetTokenURI']);
    assert.equal(await nft.tokenURI(2), 'new');
    assert.notEqual(await reverts(reg.connect(stranger).proxySetTokenURI.staticCall(nftA, 1, 'evil')), null);
    assert.match(await reverts(reg.proxySetTokenURIMany.staticCall(nftA, [1, 2], ['a'])), /lengths/);
    // Tokens move only where the holder approved the registry.
    assert.notEqual(await reverts(reg.proxyTransferFrom.staticCall(nftA, holderA, otherA, 1)), null);
    await mined(nft.connect(holder).setApprovalForAll(regA, true));
    await mined(reg.proxyTransferFrom(nftA, holderA, otherA, 1));
    assert.equal(await nft.ownerOf(1), otherA);
    assert.equal(await nft.isProxyApprovedForAll(holderA, regA), false);
    // A registry address without code approves nobody, and does not block approvals.
    const odd = await deploy(owner, 'VynTradable', ['C', 'C', '', strangerA, 0, 0]);
    assert.equal(await odd.isApprovedForAll(holderA, strangerA), false);
    await mined(reg.finalize());
    assert.match(await reverts(reg.proxySetTokenURI.staticCall(nftA, 2, 'x')), /finalized/);
  });

  await t.test('the mint helper mints in batches and burns under the holder\'s signature', async () => {
    const local = await newNft(true, 0, 0);
    const plain = await newNft(false, 0);
    const [localA, plainA] = [await local.getAddress(), await plain.getAddress()];
    const helper = await deploy(owner, 'VynTokenHelper');
    const helperA = await helper.getAddress();
    await mined(helper.setOverrideHoldSecs(10));
    assert.equal(await helper.overrideHoldSecs(), 10n);
    assert.notEqual(await reverts(helper.mintWithTokenURIMany.staticCall([localA], [holderA], [1], ['a'])), null);
    for (const nft of [local, plain]) await mined(nft.addMinter(helperA));
    await mined(helper.mintWithTokenURIMany([localA, plainA], [holderA, holderA], [1, 1], ['a', 'b']));
    assert.notEqual(await local._allTokensHolds(1), 0n);
    assert.equal(await plain.tokenURI(1), 'b');
    assert.match(await reverts(helper.mintWithTokenURIMany.staticCall([localA], [holderA, otherA], [2], ['c'])),
      /lengths/);
    assert.notEqual(await reverts(helper.connect(stranger).setOverrideHoldSecs.staticCall(0)), null);

    const burnSig = (nftA, id, personal) => {
      const d = ethers.solidityPackedKeccak256(['address', 'address', 'uint256'], [nftA, holderA, id]);
      const s = holderKey.sign(personal ? ethers.hashMessage(ethers.getBytes(d)) : d);
      return [s.v, s.r, s.s];
    };
    // A plain signature does not pass for the EIP-191 form, nor a stranger's for the holder's.
    const [v, r, s] = burnSig(plainA, 1, false);
    assert.equal(await plain.isOwnerSigned(holderA, 1, v, r, s), true);
    assert.equal(await plain.isOwnerSignedEIP191(holderA, 1, v, r, s), false);
    const bad = strangerKey.sign(ethers.solidityPackedKeccak256(['address', 'address', 'uint256'], [plainA, holderA, 1]));
    assert.equal(await plain.isOwnerSigned(holderA, 1, bad.v, bad.r, bad.s), false);
    await mined(helper.burnSignedEIP191AndMint([plainA], [1], ...burnSig(plainA, 1, true).map((x) => [x]),
      [otherA], [plainA], [7], ['new']));
    assert.deepEqual([await plain.exists(1), await plain.ownerOf(7)], [false, otherA]);
    const rc = await mined(helper.burnSignedAndMintMany(localA, holderA, 1, ...burnSig(localA, 1, false),
      [localA], [otherA], [8], ['x']));
    assert.ok(rc.logs.length >= 2);
    assert.equal(await local.exists(1), false);
    // Only minters submit signed burns on a collection.
    assert.match(await reverts(local.connect(stranger).burnSigned.staticCall(otherA, 8, 27, ethers.ZeroHash,
      ethers.ZeroHash)), /not a minter/);
  });

  await t.test('the fungible token keeps its cap, minters and pause', async () => {
    const tok = await deploy(owner, 'VynToken', [1000, 'Vyn', 'VYN', 18]);
    assert.deepEqual([await tok.decimals(), await tok.cap(), await tok.symbol()], [18n, 1000n, 'VYN']);
    const rc = await mined(tok.mint(holderA, 600));
    assert.deepEqual(eventNames(tok, rc), ['Transfer']);
    assert.match(await reverts(tok.mint.staticCall(holderA, 401)), /cap/);
    assert.match(await reverts(tok.connect(stranger).mint.staticCall(strangerA, 1)), /not a minter/);
    await mined(tok.connect(holder).approve(strangerA, 100));
    await mined(tok.connect(stranger).transferFrom(holderA, otherA, 60));
    assert.deepEqual([await tok.balanceOf(otherA), await tok.allowance(holderA, strangerA)], [60n, 40n]);
    assert.match(await reverts(tok.connect(stranger).transferFrom.staticCall(holderA, otherA, 41)), /allowance/);
    await mined(tok.pause());
    assert.match(await reverts(tok.connect(holder).transfer.staticCall(otherA, 1)), /paused/);
    await mined(tok.mint(otherA, 10));
    assert.notEqual(await reverts(tok.connect(stranger).unpause.staticCall()), null);
    await mined(tok.unpause());
    await mined(tok.connect(holder).transfer(otherA, 1));
    assert.equal(await tok.totalSupply(), 610n);
    assert.notEqual(await reverts(deploy(owner, 'VynToken', [0, 'Vyn', 'VYN', 18])), null);
  });
});
