'use strict';
// Tenant space, tenant function module and consumer group on a local chain.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const solc = require('solc');
const { ethers } = require('ethers');
const { settings } = require('../scripts/compile.js');
const { startChain, artifact, deploy, mined, reverts, key32 } = require('./tokens_chain.js');

const srcDir = path.resolve(__dirname, '..', 'src');
const kSelTransfer = ethers.id('transferToken(bytes,uint256,address)').slice(0, 10);
const kSelApply = ethers.id('applyGroups(bytes,uint256,address)').slice(0, 10);

function compileSources(files, selection) {
  const sources = {};
  for (const [name, p] of Object.entries(files)) sources[name] = { content: fs.readFileSync(p, 'utf8') };
  const input = { language: 'Solidity', sources, settings: { ...settings, outputSelection: { '*': { '*': selection } } } };
  const out = JSON.parse(solc.compile(JSON.stringify(input), {
    import: (n) => ({ contents: fs.readFileSync(path.join(srcDir, n), 'utf8') }),
  }));
  const errs = (out.errors || []).filter((e) => e.severity === 'error');
  assert.equal(errs.length, 0, errs.map((e) => e.formattedMessage).join('\n'));
  return out.contracts;
}

test('a module shares the storage layout of the tenant it runs in', () => {
  const out = compileSources({
    'tenant/BaseTenantSpace.sol': path.join(srcDir, 'tenant/BaseTenantSpace.sol'),
    'tenant/TenantFuncsBase.sol': path.join(srcDir, 'tenant/TenantFuncsBase.sol'),
  }, ['storageLayout']);
  const slots = (file, name) =>
    out[file][name].storageLayout.storage.map((v) => `${v.slot}:${v.offset} ${v.label} ${v.type}`);
  const tenant = slots('tenant/BaseTenantSpace.sol', 'BaseTenantSpace');
  const module = slots('tenant/TenantFuncsBase.sol', 'TenantFuncsBase');
  assert.ok(module.some((v) => v.includes(' funcs ')));
  assert.deepEqual(tenant.slice(0, module.length), module);
});

test('ABI texts have their lengths and tenant code carries the probed selectors', () => {
  const lengths = [
    ['BaseTenantSpace.json', 18790],
    ['TenantFuncsBase.json', 4296],
    ['BaseTenantConsumerGroup.json', 10887],
  ];
  for (const [rel, want] of lengths) {
    const text = fs.readFileSync(path.resolve(__dirname, '..', 'abi', rel), 'utf8');
    assert.equal(Buffer.byteLength(text), want, rel);
  }
  const code = Buffer.from(artifact('BaseTenantSpace').deployedBytecode.slice(2), 'hex');
  for (const sel of ['74daf3a0', '11a3fa38']) assert.ok(code.includes(Buffer.from('63' + sel, 'hex')), sel);
});

test('tenant space on a chain', async (t) => {
  const chain = await startChain();
  t.after(() => chain.close());
  const [deployer, futureOwner, kms, stranger, member, spaceStub] = chain.wallets;
  const addr = (w) => w.getAddress();
  const [deployerA, ownerA, kmsA, strangerA, memberA, spaceA] = await Promise.all(chain.wallets.map(addr));

  // Deployment as the transaction manager does it: tenant with a fund, module, registration, ownership.
  const tenant = await deploy(deployer, 'BaseTenantSpace', [spaceA, 'acme', kmsA],
    { value: ethers.parseEther('2'), gasLimit: 20000000 });
  const tenantA = await tenant.getAddress();
  const module = await deploy(deployer, 'TenantFuncsBase');
  const moduleA = await module.getAddress();

  await t.test('creation logs CreateTenant and keeps name, space, KMS and fund', async () => {
    const logs = await chain.provider.getLogs({ address: tenantA, fromBlock: 0,
      topics: [ethers.id('CreateTenant(bytes32,address)')] });
    assert.equal(logs.length, 1);
    assert.equal(await tenant.name(), 'acme');
    assert.equal(await tenant.contentSpace(), spaceA);
    assert.equal(await tenant.addressKMS(), kmsA);
    assert.equal(await chain.provider.getBalance(tenantA), ethers.parseEther('2'));
    assert.equal(await tenant.GROUP_ID_ADMIN(), key32('tenant_admin'));
  });

  await t.test('addFuncs is the owner\'s and logs FunctionsAdded', async () => {
    assert.notEqual(await reverts(tenant.connect(kms).addFuncs([kSelTransfer, kSelApply], moduleA)), null);
    const rc = await mined(tenant.addFuncs([kSelTransfer, kSelApply], moduleA));
    assert.equal(rc.logs.length, 1);
    const ev = tenant.interface.parseLog(rc.logs[0]);
    assert.equal(ev.name, 'FunctionsAdded');
    assert.deepEqual([...ev.args.func4Bytes], [kSelTransfer, kSelApply]);
    assert.equal(await tenant.funcMapping(kSelApply), moduleA);
  });

  // An admin group, the consumer group and an NFT list; then ownership passes to the owner.
  const adminGroup = await deploy(deployer, 'BaseTenantConsumerGroup', [tenantA]);
  const consumers = await deploy(deployer, 'BaseTenantConsumerGroup', [tenantA]);
  await mined(adminGroup.grantAccess(memberA));

  await t.test('group lists: ids in first-use order, lists in order, reads past the end fail', async () => {
    const rc = await mined(tenant.addGroup(await tenant.GROUP_ID_ADMIN(), await adminGroup.getAddress()));
    assert.equal(tenant.interface.parseLog(rc.logs[0]).name, 'AddTenantGroup');
    await mined(tenant.addGroup(key32('tenant_consumer'), await consumers.getAddress()));
    const long = 'x'.repeat(32);
    for (const a of [strangerA, memberA, spaceA]) await mined(tenant.addGroup(key32(long), a));
    assert.deepEqual([await tenant.groupIds(0), await tenant.groupIds(1), await tenant.groupIds(2)],
      [key32('tenant_admin'), key32('tenant_consumer'), key32(long)]);
    assert.notEqual(await reverts(tenant.groupIds(3)), null);
    await mined(tenant.removeGroup(key32(long), memberA));
    assert.deepEqual([await tenant.groupsMapping(key32(long), 0), await tenant.groupsMapping(key32(long), 1)],
      [strangerA, spaceA]);
    assert.notEqual(await reverts(tenant.groupsMapping(key32(long), 2)), null);
    assert.notEqual(await reverts(tenant.removeGroup(key32(long), memberA)), null);
    assert.notEqual(await reverts(tenant.connect(stranger).addGroup(key32('tenant_nfts'), strangerA)), null);
  });

  await mined(tenant.transferOwnership(ownerA));

  await t.test('admins are the owner, the KMS account and admin group members', async () => {
    const cases = [[ownerA, true], [kmsA, true], [memberA, true], [deployerA, false], [strangerA, false],
      [ethers.ZeroAddress, false]];
    for (const [who, want] of cases) assert.equal(await tenant.isAdmin(who), want, who);
    assert.notEqual(await reverts(tenant.addFuncs([kSelTransfer], strangerA)), null);
  });

  await t.test('the KMS account keeps definitions, counters and bits; others may not', async () => {
    const listKey = key32('_OTPDEF_ID_LIST_');
    const ident = key32('QOTPabc:SEGDIG');
    const writes = [
      (c) => c.putMeta(ethers.toUtf8Bytes('QOTPabc'), ethers.toUtf8Bytes('{"a":1}')),
      (c) => c.addListItem(listKey, 'QOTPabc'),
      (c) => c.incrementCounter(ident, 0),
      (c) => c.setAndGetBit(ident, 3),
      (c) => c.deleteGroup(ident),
    ];
    for (const w of writes) assert.notEqual(await reverts(w(tenant.connect(stranger))), null);

    const k = tenant.connect(kms);
    const rcMeta = await mined(k.putMeta(ethers.toUtf8Bytes('QOTPabc'), ethers.toUtf8Bytes('{"a":1}')));
    assert.equal(tenant.interface.parseLog(rcMeta.logs[0]).name, 'ObjectMetaChanged');
    assert.equal(ethers.toUtf8String(await tenant.getMeta(ethers.toUtf8Bytes('QOTPabc'))), '{"a":1}');
    for (const item of ['QOTPabc', 'QOTPdef', 'QOTPghi']) await mined(k.addListItem(listKey, item));
    await mined(k.removeListOrd(listKey, 0));
    assert.equal(await tenant.listLength(listKey), 2n);
    const rest = [await tenant.listsMapping(listKey, 0), await tenant.listsMapping(listKey, 1)].sort();
    assert.deepEqual(rest, ['QOTPdef', 'QOTPghi']);
    assert.notEqual(await reverts(k.removeListOrd(listKey, 2)), null);

    const vals = [];
    for (let i = 0; i < 3; i++) {
      const rc = await mined(k.incrementCounter(ident, 0));
      assert.equal(rc.logs.length, 1);
      vals.push(Number(tenant.interface.parseLog(rc.logs[0]).args.val));
    }
    assert.deepEqual(vals, [0, 1, 2]);
    await mined(k.deleteGroup(ident));
    assert.equal(await tenant.getCounter(ident, 0), 0n);
  });

  await t.test('the consumer group takes members from tenant admins only', async () => {
    assert.notEqual(await reverts(consumers.connect(stranger).grantAccess(strangerA)), null);
    const rc = await mined(consumers.connect(kms).grantAccess(strangerA));
    assert.equal(consumers.interface.parseLog(rc.logs[0]).name, 'MemberAdded');
    assert.equal(await consumers.hasAccess(strangerA), true);
    assert.equal(await consumers.membersNum(), 1n);
    await mined(consumers.connect(futureOwner).revokeAccess(strangerA));
    assert.equal(await consumers.hasAccess(strangerA), false);
    assert.equal(await consumers.tenant(), tenantA);
    assert.equal(await consumers.isConsumerGroup(), true);
  });

  await t.test('factories are not offered and the fallback takes funds', async () => {
    assert.notEqual(await reverts(tenant.createGroup()), null);
    await mined(stranger.sendTransaction({ to: tenantA, value: 5n }));
    assert.equal(await chain.provider.getBalance(tenantA), ethers.parseEther('2') + 5n);
  });

  await t.test('signed module calls', async (t2) => {
    // The node's token reader is stood in by a contract at its address that answers stored attributes.
    const fake = compileSources({ 'tenant_token_reader.sol': path.join(__dirname, 'tenant_token_reader.sol') },
      ['abi', 'evm.deployedBytecode.object'])['tenant_token_reader.sol'].TenantTokenReader;
    const readerA = '0x00000000000000000000000000000000000000fe';
    await chain.provider.send('evm_setAccountCode', [readerA, '0x' + fake.evm.deployedBytecode.object]);
    const reader = new ethers.Contract(readerA, fake.abi, deployer);
    const word = (hex) => ethers.zeroPadValue(hex, 32);
    const encToken = (claims) => ethers.toUtf8Bytes(Buffer.from(JSON.stringify(claims)).toString('base64'));
    const answer = async (token, attr, value) => mined(reader.setAnswer(key32(attr), token, value));
    const fundToken = async (ord, max) => {
      const tok = encToken({ iid: 'iten', iat: 1, id: 'QOTPfund', ord, max: String(max) });
      await answer(tok, 'segident(id,ord)', key32(`QOTPfund:${Math.floor(ord / 256)}`));
      await answer(tok, 'ord', word(ethers.toBeHex(ord)));
      await answer(tok, 'max', word(ethers.toBeHex(max)));
      return tok;
    };
    const sign = (key, tok) => {
      const sig = key.sign(ethers.keccak256(tok));
      return [sig.v, sig.r, sig.s];
    };
    const k = tenant.connect(kms);
    const [ownerKey, kmsKey, strangerKey, memberKey] = [1, 2, 3, 4].map((i) => chain.keys[i]);

    await t2.test('funding tokens: signer, replay and amount checks', async () => {
      const payee = ethers.Wallet.createRandom().address;
      const tokens = [await fundToken(0, 100), await fundToken(1, 100), await fundToken(300, 50)];
      const cases = [
        // [name, token, signature, amount, refusal (null: accepted)]
        ['KMS signer', tokens[0], sign(kmsKey, tokens[0]), 60n, null],
        ['replayed token', tokens[0], sign(kmsKey, tokens[0]), 1n, /already used/],
        ['non-admin signer', tokens[1], sign(strangerKey, tokens[1]), 1n, /not a tenant admin/],
        ['unrecoverable signature', tokens[1], [27, ethers.ZeroHash, ethers.ZeroHash], 1n, /not a tenant admin/],
        ['amount over max', tokens[2], sign(memberKey, tokens[2]), 51n, /exceeds the token's max/],
        ['admin group member, amount at max', tokens[2], sign(memberKey, tokens[2]), 50n, null],
        ['owner signer, next ordinal', tokens[1], sign(ownerKey, tokens[1]), 0n, null],
      ];
      let paid = 0n;
      for (const [name, tok, [v, r, s], amount, refusal] of cases) {
        const args = [kSelTransfer, amount, payee, tok, v, r, s];
        const pre = await tenant.checkCallFunc(kSelTransfer, tok, v, r, s);
        if (refusal) assert.match(await reverts(k.callFuncUintAddr.staticCall(...args)), refusal, name);
        const err = await reverts(k.callFuncUintAddr(...args, { gasLimit: 10000000 }));
        assert.equal(err === null, refusal === null, `${name}: ${err}`);
        // The pre-flight check does not know the amount.
        if (name !== 'amount over max') assert.equal(pre, refusal === null, `${name}: pre-flight`);
        if (!refusal) paid += amount;
      }
      assert.equal(await chain.provider.getBalance(payee), paid);
      assert.equal(await tenant.getBit(key32('QOTPfund:1'), 300 % 256), true);
    });

    await t2.test('a routed call logs the module events from the tenant address', async () => {
      const tok = await fundToken(2, 10);
      const [v, r, s] = sign(kmsKey, tok);
      const rc = await mined(k.callFuncUintAddr(kSelTransfer, 7n, strangerA, tok, v, r, s, { gasLimit: 10000000 }));
      const iface = new ethers.Interface(artifact('TenantFuncsBase').abi);
      const names = rc.logs.map((l) => (assert.equal(l.address, tenantA), iface.parseLog(l).name));
      assert.deepEqual(names, ['BitSetAndGet', 'TenantTransfer']);
    });

    await t2.test('group tokens add the account to every listed group', async () => {
      const groupA = await consumers.getAddress();
      const tok = encToken({ iid: 'iten', iat: 1, id: 'QOTPgrp', ord: 0, grp: ['igrp1'] });
      await answer(tok, 'segident(id,ord)', key32('QOTPgrp:0'));
      await answer(tok, 'ord', word('0x00'));
      await answer(tok, 'len(grp)', word('0x01'));
      await answer(tok, 'grp:0', word(groupA));
      const joiner = ethers.Wallet.createRandom().address;
      const [v, r, s] = sign(kmsKey, tok);
      assert.equal(await tenant.checkCallFunc(kSelApply, tok, v, r, s), true);
      await mined(k.callFuncUintAddr(kSelApply, 0n, joiner, tok, v, r, s, { gasLimit: 10000000 }));
      assert.equal(await consumers.hasAccess(joiner), true);
      assert.equal(await tenant.checkCallFunc(kSelApply, tok, v, r, s), false);
    });

    await t2.test('only admins submit, and only registered selectors run', async () => {
      const tok = await fundToken(3, 10);
      const [v, r, s] = sign(kmsKey, tok);
      const other = ethers.id('other(bytes,uint256,address)').slice(0, 10);
      assert.equal(await tenant.checkCallFunc(other, tok, v, r, s), false);
      assert.notEqual(await reverts(k.callFuncUintAddr(other, 1n, strangerA, tok, v, r, s)), null);
      assert.notEqual(await reverts(tenant.connect(stranger).callFuncUintAddr(kSelTransfer, 1n, strangerA, tok, v, r,
        s, { gasLimit: 10000000 })), null);
      assert.equal(await tenant.checkCallFunc(kSelTransfer, tok, v, r, s), true);
    });
  });
});
