'use strict';
// Behaviour of the content contracts on a local istanbul chain, as the node's callers rely on it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startChain, deploy, at, send, ethers } = require('./chain.js');

let chain;
let owner; // the space's owner: deploys and wires everything
let user; // an ordinary account with an access wallet
let stranger; // an account with no rights anywhere
let kmsAccount; // registered as a KMS of the space
let space;

/// Creates a content space with its KMS manager and factories, one transaction at a time, in the order the
/// node uses. Answers the space and the number of transactions sent.
async function createSpace(signer, dated) {
  let sent = 0;
  const ok = (receipt) => {
    assert.equal(receipt.status, 1);
    sent++;
    return receipt;
  };
  const d = async (name, ...args) => {
    const r = await deploy(signer, name, ...args);
    ok(r.receipt);
    return r.contract;
  };
  const s = await d('BaseContentSpace', 'a space');
  const kms = await d('KmsManager');
  ok(await send(s, 'setKmsManager', await kms.getAddress()));
  const sp = await s.getAddress();
  const factories = {};
  if (dated) {
    factories.type = await d('20200206/BaseFactory');
  } else {
    factories.type = await d('BaseTypeFactory', sp);
  }
  ok(await send(s, 'setFactory', await factories.type.getAddress()));
  assert.equal(await s.factory(), await factories.type.getAddress());
  if (dated) {
    factories.library = await d('20200206/BaseLibraryFactory');
    factories.content = await d('20200206/BaseContentFactory');
    factories.wallet = await d('20200206/BaseAccessWalletFactory');
    factories.group = await d('20200206/BaseGroupFactory');
  } else {
    factories.library = await d('BaseLibraryFactory', sp);
    const helper = await d('ContentFactoryHelper');
    factories.content = await d('BaseContentFactory', sp, await helper.getAddress());
    factories.wallet = await d('BaseAccessWalletFactory', sp);
    factories.group = await d('BaseGroupFactory', sp);
  }
  ok(await send(s, 'setWalletFactory', await factories.wallet.getAddress()));
  ok(await send(s, 'setLibraryFactory', await factories.library.getAddress()));
  ok(await send(s, 'setContentFactory', await factories.content.getAddress()));
  ok(await send(s, 'setGroupFactory', await factories.group.getAddress()));
  return { space: s, kms, factories, sent };
}

/// The address a transaction created, from the receipt's log of the named event.
function created(receipt, contract, eventName, field) {
  for (const log of receipt.logs) {
    let parsed = null;
    try {
      parsed = contract.interface.parseLog(log);
    } catch {}
    if (parsed && parsed.name === eventName) return parsed.args[field];
  }
  assert.fail(`no ${eventName} log`);
}

let kmsManager;
let library;
let content;
let group;
let userWallet;

test.before(async () => {
  chain = await startChain();
  [owner, user, stranger, kmsAccount] = await Promise.all([0, 1, 2, 3].map((i) => chain.provider.getSigner(i)));
  const made = await createSpace(owner, false);
  space = made.space;
  kmsManager = made.kms;
  const kmsId = await space.getKMSID(await kmsAccount.getAddress());
  await send(kmsManager, 'addKMSLocator', kmsId, ethers.toUtf8Bytes('https://kms.example'));
  const libReceipt = await send(space, 'createLibrary', await kmsAccount.getAddress());
  library = at('BaseLibrary', created(libReceipt, space, 'CreateLibrary', 'libraryAddress'), owner);
  const cReceipt = await send(library, 'createContent', ethers.ZeroAddress);
  content = at('BaseContent', created(cReceipt, library, 'ContentObjectCreated', 'contentAddress'), owner);
  const gReceipt = await send(space, 'createGroup');
  group = at('BaseAccessControlGroup', created(gReceipt, space, 'CreateGroup', 'groupAddress'), owner);
  await send(space.connect(user), 'getAccessWallet');
  userWallet = at('BaseAccessWallet', await space.userWallets(await user.getAddress()), user);
});

test.after(async () => {
  await chain?.close();
});

test('a content space is created with the current factories in 14 transactions', async () => {
  const made = await createSpace(owner, false);
  assert.equal(made.sent, 14);
  const sp = await made.space.getAddress();
  for (const f of Object.values(made.factories)) assert.equal(await f.contentSpace(), sp);
  assert.equal(await made.space.kmsManAddr(), await made.kms.getAddress());
  assert.equal(await made.space.libraryFactory(), await made.factories.library.getAddress());
});

test('factory version texts begin with their kind', async () => {
  const made = await createSpace(owner, false);
  const text = async (c) => ethers.toUtf8String((await c.version()).replace(/(00)+$/, ''));
  const cases = [
    [made.factories.type, 'BaseTypeFactory'],
    [made.factories.library, 'BaseLibFactory'],
    [made.factories.content, 'BaseCtFactory'],
    [made.factories.wallet, 'BsAccWltFactory'],
    [made.factories.group, 'BaseGroupFactory'],
  ];
  for (const [c, prefix] of cases) assert.ok((await text(c)).startsWith(prefix), await text(c));
  assert.ok((await text(content)).toLowerCase().startsWith('basecontent'));
});

test('access levels are 1, 10 and 100 on every accessible contract', async () => {
  for (const c of [space, library, content, group, userWallet]) {
    assert.deepEqual([await c.CAN_SEE(), await c.CAN_ACCESS(), await c.CAN_EDIT()], [1n, 10n, 100n]);
  }
});

test('transactions whose receipts callers read leave logs', async () => {
  const userAddr = await user.getAddress();
  const cases = [
    ['putMeta on the space', () => send(space, 'putMeta', ethers.toUtf8Bytes('k'), ethers.toUtf8Bytes('v'))],
    ['putMeta on a library', () => send(library, 'putMeta', ethers.toUtf8Bytes('_tenantId'), ethers.toUtf8Bytes('iten1'))],
    ['putMeta on a group', () => send(group, 'putMeta', ethers.toUtf8Bytes('otp'), ethers.toUtf8Bytes('{}'))],
    ['commit on content', () => send(content, 'commit', 'hq__first')],
    ['updateRequest on content', () => send(content, 'updateRequest')],
    ['addKMSLocator', () => send(kmsManager, 'addKMSLocator', 'ikmsX', ethers.toUtf8Bytes('loc'))],
    ['setEntityRights by the object owner', () =>
      send(userWallet.connect(owner), 'setEntityRights', 1, content.target, 2, 2)],
    ['setContentObjectRights by the object owner', () =>
      send(userWallet.connect(owner), 'setContentObjectRights', content.target, 1, 2)],
    ['setRights on content', () => send(content, 'setRights', userAddr, 0, 2)],
    ['incrementCounter on a group', () => send(group, 'incrementCounter', ethers.encodeBytes32String('QOTP1:SEGDIG'), 0)],
    ['deleteGroup on a group', () => send(group, 'deleteGroup', ethers.encodeBytes32String('QOTP1:0'))],
    ['setOAuthEnabled', () => send(group, 'setOAuthEnabled', true)],
    ['getAccessWallet of an account that has one', () => send(space.connect(user), 'getAccessWallet')],
    ['createGroup', () => send(space, 'createGroup')],
    ['createLibrary', () => send(space, 'createLibrary', ethers.ZeroAddress)],
    ['deleteContent', async () => {
      const r = await send(library, 'createContent', ethers.ZeroAddress);
      return send(library, 'deleteContent', created(r, library, 'ContentObjectCreated', 'contentAddress'));
    }],
  ];
  for (const [name, run] of cases) {
    const r = await run();
    assert.equal(r.status, 1, name);
    assert.ok(r.logs.length >= 1, `${name}: no log`);
  }
});

test('createContent leaves single-topic logs up to ContentObjectCreated', async () => {
  const r = await send(library, 'createContent', ethers.ZeroAddress);
  const topic = library.interface.getEvent('ContentObjectCreated').topicHash;
  const i = r.logs.findIndex((l) => l.topics[0] === topic);
  assert.ok(i >= 0);
  for (const l of r.logs.slice(0, i + 1)) assert.equal(l.topics.length, 1);
  const made = library.interface.parseLog(r.logs[i]).args.contentAddress;
  assert.notEqual(await chain.provider.getCode(made), '0x');
  const c = at('BaseContent', made, owner);
  assert.equal(await c.libraryAddress(), library.target);
  assert.equal(await c.contentSpace(), space.target);
  assert.equal(await c.owner(), await owner.getAddress());
  assert.equal(await c.addressKMS(), await kmsAccount.getAddress());
});

test('executeAccessBatch leaves one log per entry', async () => {
  const contents = [];
  for (let i = 0; i < 3; i++) {
    const r = await send(library, 'createContent', ethers.ZeroAddress);
    contents.push(created(r, library, 'ContentObjectCreated', 'contentAddress'));
  }
  const factory = at('BaseContentFactory', await space.contentFactory(), kmsAccount);
  const userAddr = await user.getAddress();
  for (const n of [1, 100]) {
    const ops = Array.from({ length: n }, (_, i) => 1 + (i % 2));
    const addrs = ops.map((_, i) => contents[i % contents.length]);
    const r = await send(factory, 'executeAccessBatch', ops, addrs, ops.map(() => userAddr), ops.map(() => 0),
      ops.map((_, i) => ethers.zeroPadValue(ethers.toBeHex(i + 1), 32)), ops.map(() => Date.now()), ops.map(() => 5),
      { gasLimit: 20000000 });
    assert.ok(r.logs.length >= n, `${n} entries gave ${r.logs.length} logs`);
  }
  // An entry naming a contract that is no content object (its fallback answers everything) is skipped.
  const mixed = await send(factory, 'executeAccessBatch', [1, 1], [kmsManager.target, contents[0]], [userAddr, userAddr],
    [0, 0], [ethers.ZeroHash, ethers.ZeroHash], [1, 2], [0, 0], { gasLimit: 2000000 });
  assert.deepEqual([mixed.status, mixed.logs.length], [1, 1]);
  // An account that is neither owner nor KMS settles nothing.
  const r = await send(factory.connect(stranger), 'executeAccessBatch', [1], [contents[0]], [userAddr], [0],
    [ethers.ZeroHash], [1], [0], { gasLimit: 1000000 });
  assert.equal(r.logs.length, 0);
});

test('getAccessWallet logs the wallet also when it exists', async () => {
  const r = await send(space.connect(user), 'getAccessWallet');
  const logs = r.logs.map((l) => space.interface.parseLog(l)).filter((p) => p && p.name === 'GetAccessWallet');
  assert.equal(logs.length, 1);
  assert.equal(logs[0].args.walletAddress, userWallet.target);
});

test('list views revert past the end', async () => {
  const cases = [
    ['activeNodeAddresses', () => space.activeNodeAddresses(0)],
    ['contentTypes', () => library.contentTypes(0)],
    ['contributorGroups', () => library.contributorGroups(5)],
    ['getLibrary', () => userWallet.getLibrary(0)],
    ['getAccessGroup', () => group.getAccessGroup(3)],
    ['versionHashes', () => content.versionHashes(99)],
  ];
  for (const [name, call] of cases) await assert.rejects(call(), /revert/, name);
});

test('contracts with a fallback answer unknown selectors with empty data', async () => {
  for (const c of [space, library, content, group, userWallet, kmsManager]) {
    const answer = await chain.provider.call({ to: c.target, data: '0xdeadbeef0000' });
    assert.equal(answer, '0x');
  }
});

test('owner-only transactions are refused to other accounts', async () => {
  const s = space.connect(stranger);
  const other = await stranger.getAddress();
  const cases = [
    ['setFactory', () => s.setFactory(other)],
    ['setKmsManager', () => s.setKmsManager(other)],
    ['setContentFactory', () => s.setContentFactory(other)],
    ['addNode', () => s.addNode(other, '0x01')],
    ['putMeta', () => s.putMeta('0x01', '0x02')],
    ['commit', () => s.commit('hq__x')],
    ['transferOwnership', () => s.transferOwnership(other)],
    ['createLibrary', () => s.createLibrary(other)],
    ['library putMeta', () => library.connect(stranger).putMeta('0x01', '0x02')],
    ['KMS locator', () => kmsManager.connect(stranger).addKMSLocator('ikmsX', '0x01')],
    ['wallet putMeta', () => userWallet.connect(stranger).putMeta('0x01', '0x02')],
    ['rights on content the sender does not hold', () => userWallet.connect(stranger).setEntityRights(1, content.target, 2, 2)],
    ['group member by a non-manager', () => group.connect(stranger).grantAccess(other)],
    ['counter by a non-admin', () => group.connect(stranger).incrementCounter(ethers.ZeroHash, 0)],
    ['factory creation outside the space', async () => at('BaseLibraryFactory', await space.libraryFactory(), owner).createLibrary(other)],
  ];
  for (const [name, run] of cases) await assert.rejects(run(), /revert/, name);
  assert.equal(await space.owner(), await owner.getAddress());
});

test('metadata: unset keys read empty, an empty value clears a key, every write logs', async () => {
  const key = ethers.toUtf8Bytes('_AUTH_CONTEXT');
  for (const c of [space, library, content, group]) {
    assert.equal(await c.getMeta(ethers.toUtf8Bytes('never written')), '0x');
    await send(c, 'putMeta', key, ethers.toUtf8Bytes('{"a":1}'));
    assert.equal(ethers.toUtf8String(await c.getMeta(key)), '{"a":1}');
    const r = await send(c, 'putMeta', key, '0x');
    assert.equal(r.logs.length, 1);
    assert.equal(await c.getMeta(key), '0x');
  }
});

test('counters log the value before the increment; bits report whether they were set; groups reset', async () => {
  const id = ethers.encodeBytes32String('QOTPcounter:SEGDIG');
  const vals = [];
  for (let i = 0; i < 3; i++) {
    const r = await send(group, 'incrementCounter', id, 7);
    vals.push(group.interface.parseLog(r.logs[0]).args.val);
  }
  assert.deepEqual(vals, [0n, 1n, 2n]);
  assert.deepEqual([await group.getCounter(id, 7), await group.getCounter(id, 6)], [3n, 0n]);
  const prev = [];
  for (const ord of [255, 255, 0]) {
    const r = await send(group, 'setAndGetBit', id, ord);
    prev.push(group.interface.parseLog(r.logs[0]).args.prev);
  }
  assert.deepEqual(prev, [false, true, false]);
  assert.equal(await group.getBit(id, 255), true);
  await send(group, 'deleteGroup', id);
  assert.deepEqual([await group.getCounter(id, 7), await group.getBit(id, 255)], [0n, false]);
});

test('versions: commit confirms, the list keeps earlier hashes, delete by hash', async () => {
  const c = at('BaseContent', created(await send(library, 'createContent', ethers.ZeroAddress), library,
    'ContentObjectCreated', 'contentAddress'), owner);
  assert.deepEqual([await c.pendingHash(), await c.commitPending(), await c.countVersionHashes()], ['', false, 0n]);
  // An editor's commit is confirmed at once (the library does not review), and logged both ways.
  for (const h of ['hq__one', 'hq__two', 'hq__three']) {
    const r = await send(c, 'commit', h);
    assert.deepEqual(r.logs.map((l) => c.interface.parseLog(l).name), ['CommitPending', 'VersionConfirm']);
    assert.deepEqual([await c.objectHash(), await c.pendingHash(), await c.commitPending()], [h, '', false]);
  }
  await assert.rejects(c.confirmCommit(), /revert/);
  assert.equal(await c.objectHash(), 'hq__three');
  assert.equal(await c.countVersionHashes(), 2n);
  const deleted = async (h) => {
    const r = await send(c, 'deleteVersion', h);
    return c.interface.parseLog(r.logs[0]).args.index;
  };
  assert.equal(await deleted('hq__one'), 1n);
  assert.equal(await deleted('hq__three'), 0n);
  assert.equal(await c.objectHash(), 'hq__two');
  assert.equal(await deleted('hq__two'), 0n);
  assert.deepEqual([await c.objectHash(), await c.countVersionHashes()], ['', 0n]);
  await assert.rejects(c.deleteVersion('hq__unknown'), /revert/);
  await assert.rejects(c.connect(stranger).commit('hq__x'), /revert/);
});

test('versions: a commit waiting for review is replaced by the next commit', async () => {
  // A library that cannot answer whether it reviews (a contract without that member and without a
  // fallback) counts as reviewing: commits wait for a reviewer.
  const { contract: noLibrary } = await deploy(owner, 'ContentFactoryHelper');
  const { contract: c } = await deploy(owner, 'BaseContent', await space.getAddress(), await noLibrary.getAddress(),
    ethers.ZeroAddress);
  for (const h of ['hq__first', 'hq__second']) {
    const r = await send(c, 'commit', h);
    assert.equal(r.status, 1, h);
    assert.deepEqual(r.logs.map((l) => c.interface.parseLog(l).name), ['CommitPending']);
    assert.deepEqual([await c.objectHash(), await c.pendingHash(), await c.commitPending()], ['', h, true]);
  }
  await send(c, 'clearPending');
  assert.deepEqual([await c.pendingHash(), await c.commitPending()], ['', false]);
});

test('rights: granted by the object owner, checked on the wallet, held back from others', async () => {
  const c = at('BaseContent', created(await send(library, 'createContent', ethers.ZeroAddress), library,
    'ContentObjectCreated', 'contentAddress'), owner);
  const userAddr = await user.getAddress();
  assert.equal(await userWallet.checkRights(1, c.target, 1), false);
  assert.equal(await c.hasAccess(userAddr), false);
  await send(c, 'setRights', userAddr, 1, 2);
  assert.equal(await userWallet.checkRights(1, c.target, 1), true);
  assert.equal(await userWallet.checkRights(1, c.target, 2), false);
  assert.equal(await c.hasAccess(userAddr), true);
  const [, code] = await c.connect(user).getAccessInfo(0, [], []);
  assert.equal(code, 0n);
  // The holder may give the right up but not raise it.
  await assert.rejects(userWallet.setContentObjectRights(c.target, 2, 2), /revert/);
  await send(userWallet, 'setContentObjectRights', c.target, 1, 0);
  assert.equal(await userWallet.checkRights(1, c.target, 1), false);
  assert.equal(await userWallet.getContentObjectsLength(), 1n); // the content of the log-table test remains
});

test('KMS ids are "ikms" and the Base58 text of the address', async () => {
  const cases = [
    '0x0000000000000000000000000000000000000000',
    '0x0000000000000000000000000000000000000001',
    '0x00ff00000000000000000000000000000000abcd',
    '0xffffffffffffffffffffffffffffffffffffffff',
    await kmsAccount.getAddress(),
  ];
  for (const a of cases) assert.equal(await kmsManager.getKMSID(a), 'ikms' + ethers.encodeBase58(a), a);
});

test('KMS ids and information go through the KMS manager', async () => {
  const addr = await kmsAccount.getAddress();
  const id = await space.getKMSID(addr);
  assert.equal(id, 'ikms' + ethers.encodeBase58(addr));
  assert.ok((await space.checkKMS(id)) > 0n);
  assert.ok((await space.checkKMSAddr(addr)) > 0n);
  assert.equal(await space.checkKMSAddr(await stranger.getAddress()), 0n);
  const [locators] = await space.getKMSInfo(id, ethers.toUtf8Bytes('https'));
  assert.equal(locators, 'https://kms.example');
  const [none, key] = await space.getKMSInfo(id, ethers.toUtf8Bytes('ftp'));
  assert.deepEqual([none, key], ['', '']);
});

test('a content space is created with the 20200206 factories in 13 transactions and creates through them', async () => {
  const made = await createSpace(owner, true);
  assert.equal(made.sent, 13);
  const s = made.space;
  const lib = at('BaseLibrary', created(await send(s, 'createLibrary', await kmsAccount.getAddress()), s,
    'CreateLibrary', 'libraryAddress'), owner);
  assert.equal(await lib.contentSpace(), s.target);
  const c = at('BaseContent', created(await send(lib, 'createContent', ethers.ZeroAddress), lib,
    'ContentObjectCreated', 'contentAddress'), owner);
  assert.deepEqual([await c.libraryAddress(), await c.contentSpace()], [lib.target, s.target]);
  const g = at('BaseAccessControlGroup', created(await send(s, 'createGroup'), s, 'CreateGroup', 'groupAddress'), owner);
  assert.equal(await g.contentSpace(), s.target);
  await send(s.connect(user), 'getAccessWallet');
  const w = at('BaseAccessWallet', await s.userWallets(await user.getAddress()), user);
  assert.deepEqual([await w.contentSpace(), await w.owner()], [s.target, await user.getAddress()]);
  const version = ethers.toUtf8String((await made.factories.type.version()).replace(/(00)+$/, ''));
  assert.ok(version.startsWith('BaseFactory'), version);
});

test('the 20200803 content factory logs one access event per batch entry', async () => {
  const { contract: factory } = await deploy(owner, '20200803/BaseContentFactory');
  const ext = at('20200206/BaseContentFactoryExt', factory.target, kmsAccount);
  const userAddr = await user.getAddress();
  const n = 10;
  const ops = Array.from({ length: n }, (_, i) => 1 + (i % 2));
  const r = await send(ext, 'executeAccessBatch', ops, ops.map(() => content.target), ops.map(() => userAddr),
    ops.map(() => ethers.ZeroHash), ops.map((_, i) => 1700000000000 + i), ops.map(() => 0), { gasLimit: 5000000 });
  const events = r.logs.map((l) => ext.interface.parseLog(l));
  assert.equal(events.length, n);
  assert.deepEqual(events.map((e) => e.name), ops.map((o) => (o === 1 ? 'AccessRequest' : 'AccessComplete')));
  assert.deepEqual([events[0].args.contentAddress, events[0].args.libraryAddress, events[3].args.request_timestamp],
    [content.target, library.target, 1700000000003n]);
  await assert.rejects(ext.executeAccessBatch([1], [], [], [], [], []), /revert/);
});

test('groups: members contribute to and access a library through its group lists', async () => {
  const memberAddr = await user.getAddress();
  const lib = at('BaseLibrary', created(await send(space, 'createLibrary', ethers.ZeroAddress), space,
    'CreateLibrary', 'libraryAddress'), owner);
  const g = at('BaseAccessControlGroup', created(await send(space, 'createGroup'), space, 'CreateGroup',
    'groupAddress'), owner);
  await assert.rejects(lib.connect(user).createContent(ethers.ZeroAddress), /revert/);
  assert.equal(await lib.hasAccess(memberAddr), false);

  await send(g, 'grantAccess', memberAddr);
  // The group notes itself in the member's wallet.
  const groups = [];
  for (let i = 0n; i < (await userWallet.getAccessGroupsLength()); i++) groups.push(await userWallet.getAccessGroup(i));
  assert.ok(groups.includes(g.target));
  assert.deepEqual([await g.hasAccess(memberAddr), await g.membersNum(), await g.hasManagerAccess(memberAddr)],
    [true, 1n, false]);

  await send(lib, 'addContributorGroup', g.target);
  await send(lib, 'addAccessorGroup', g.target);
  assert.deepEqual([await lib.contributorGroupsLength(), await lib.contributorGroups(0)], [1n, g.target]);
  const r = await send(lib.connect(user), 'createContent', ethers.ZeroAddress);
  const c = at('BaseContent', created(r, lib, 'ContentObjectCreated', 'contentAddress'), user);
  assert.equal(await c.owner(), memberAddr);
  assert.equal(await lib.hasAccess(memberAddr), true);

  await send(g.connect(user), 'revokeAccess', memberAddr);
  assert.deepEqual([await lib.canContribute(memberAddr), await lib.hasAccess(memberAddr)], [false, false]);

  const oauth = await send(g, 'setOAuthEnabled', true);
  const ev = g.interface.parseLog(oauth.logs[0]);
  assert.deepEqual([ev.name, ev.args.enabled, await g.oauthEnabled()], ['OAuthStatusChanged', true, true]);
});
