// The console's web3 object: namespaces of methods and properties that send JSON-RPC requests through the
// native __rpc(method, paramsJson) function, extendable with web3._extend as extension scripts expect.
var web3 = (function () {
  function send(method, params) {
    return JSON.parse(__rpc(method, JSON.stringify(params || [])));
  }
  function hexToDecimal(h) {
    if (typeof h !== 'string' || h.slice(0, 2) !== '0x') return h;
    var digits = [0];
    for (var i = 2; i < h.length; i++) {
      var carry = parseInt(h.charAt(i), 16);
      for (var j = 0; j < digits.length; j++) {
        var v = digits[j] * 16 + carry;
        digits[j] = v % 10;
        carry = Math.floor(v / 10);
      }
      while (carry > 0) { digits.push(carry % 10); carry = Math.floor(carry / 10); }
    }
    return digits.reverse().join('');
  }
  function toNumber(h) { return typeof h === 'string' ? parseInt(h, 16) : h; }
  function toHexNumber(n) {
    if (typeof n === 'number') return '0x' + n.toString(16);
    return n;
  }
  function blockArg(b) {
    if (b === undefined || b === null) return 'latest';
    return typeof b === 'number' ? toHexNumber(b) : b;
  }

  var w = {};
  w.toDecimal = hexToDecimal;
  w.toHex = toHexNumber;
  w._send = send;
  w._extend = function (ext) {
    var target = w;
    if (ext.property) {
      if (!w[ext.property]) w[ext.property] = {};
      target = w[ext.property];
    }
    (ext.methods || []).forEach(function (m) {
      target[m.name] = function () {
        var args = Array.prototype.slice.call(arguments);
        if (typeof args[args.length - 1] === 'function') throw new Error('callbacks are not supported');
        if (m.params !== undefined && args.length > m.params)
          throw new Error('Invalid number of parameters for "' + m.name + '". Got ' + args.length + ' expected ' + m.params + '!');
        if (m.inputFormatter) {
          // Formatters also give defaults for trailing arguments left out (the block: "latest").
          var formatted = [];
          for (var i = 0; i < Math.max(args.length, m.inputFormatter.length); i++) {
            var f = m.inputFormatter[i];
            var v = f ? f(args[i]) : args[i];
            if (v === undefined) break;
            formatted.push(v);
          }
          args = formatted;
        }
        var r = send(m.call, args);
        return m.outputFormatter ? m.outputFormatter(r) : r;
      };
    });
    (ext.properties || []).forEach(function (p) {
      Object.defineProperty(target, p.name, {
        enumerable: true,
        configurable: true,
        get: function () {
          var r = send(p.getter, []);
          return p.outputFormatter ? p.outputFormatter(r) : r;
        }
      });
    });
  };
  w._extend.Method = function (o) {
    this.name = o.name;
    this.call = o.call;
    this.params = o.params;
    this.inputFormatter = o.inputFormatter;
    this.outputFormatter = o.outputFormatter;
  };
  w._extend.Property = function (o) {
    this.name = o.name;
    this.getter = o.getter;
    this.outputFormatter = o.outputFormatter;
  };
  w._extend.utils = { toDecimal: hexToDecimal, toNumber: toNumber };
  w._extend.formatters = { inputBlockNumberFormatter: blockArg };

  var M = w._extend.Method, P = w._extend.Property;
  w._extend({
    property: 'eth',
    methods: [
      new M({ name: 'getBalance', call: 'eth_getBalance', params: 2, inputFormatter: [null, blockArg], outputFormatter: hexToDecimal }),
      new M({ name: 'getTransactionCount', call: 'eth_getTransactionCount', params: 2, inputFormatter: [null, blockArg], outputFormatter: toNumber }),
      new M({ name: 'getCode', call: 'eth_getCode', params: 2, inputFormatter: [null, blockArg] }),
      new M({ name: 'getStorageAt', call: 'eth_getStorageAt', params: 3, inputFormatter: [null, toHexNumber, blockArg] }),
      new M({ name: 'getBlock', call: 'eth_getBlockByNumber', params: 2, inputFormatter: [blockArg, function (f) { return !!f; }] }),
      new M({ name: 'getBlockByHash', call: 'eth_getBlockByHash', params: 2, inputFormatter: [null, function (f) { return !!f; }] }),
      new M({ name: 'getTransaction', call: 'eth_getTransactionByHash', params: 1 }),
      new M({ name: 'getTransactionReceipt', call: 'eth_getTransactionReceipt', params: 1 }),
      new M({ name: 'sendTransaction', call: 'eth_sendTransaction', params: 1 }),
      new M({ name: 'sendRawTransaction', call: 'eth_sendRawTransaction', params: 1 }),
      new M({ name: 'call', call: 'eth_call', params: 2, inputFormatter: [null, blockArg] }),
      new M({ name: 'estimateGas', call: 'eth_estimateGas', params: 1, outputFormatter: toNumber }),
      new M({ name: 'sign', call: 'eth_sign', params: 2 }),
      new M({ name: 'getLogs', call: 'eth_getLogs', params: 1 })
    ],
    properties: [
      new P({ name: 'blockNumber', getter: 'eth_blockNumber', outputFormatter: toNumber }),
      new P({ name: 'chainId', getter: 'eth_chainId', outputFormatter: toNumber }),
      new P({ name: 'accounts', getter: 'eth_accounts' }),
      new P({ name: 'coinbase', getter: 'eth_coinbase' }),
      new P({ name: 'mining', getter: 'eth_mining' }),
      new P({ name: 'gasPrice', getter: 'eth_gasPrice', outputFormatter: hexToDecimal }),
      new P({ name: 'syncing', getter: 'eth_syncing' })
    ]
  });
  w._extend({
    property: 'net',
    methods: [],
    properties: [
      new P({ name: 'version', getter: 'net_version' }),
      new P({ name: 'listening', getter: 'net_listening' }),
      new P({ name: 'peerCount', getter: 'net_peerCount', outputFormatter: toNumber })
    ]
  });
  w._extend({
    property: 'personal',
    methods: [
      new M({ name: 'newAccount', call: 'personal_newAccount', params: 1 }),
      new M({ name: 'unlockAccount', call: 'personal_unlockAccount', params: 3 }),
      new M({ name: 'lockAccount', call: 'personal_lockAccount', params: 1 }),
      new M({ name: 'sendTransaction', call: 'personal_sendTransaction', params: 2 })
    ],
    properties: [new P({ name: 'listAccounts', getter: 'personal_listAccounts' })]
  });
  w._extend({
    property: 'admin',
    methods: [
      new M({ name: 'addPeer', call: 'admin_addPeer', params: 1 }),
      new M({ name: 'removePeer', call: 'admin_removePeer', params: 1 }),
      new M({ name: 'addTrustedPeer', call: 'admin_addTrustedPeer', params: 1 }),
      new M({ name: 'removeTrustedPeer', call: 'admin_removeTrustedPeer', params: 1 })
    ],
    properties: [
      new P({ name: 'nodeInfo', getter: 'admin_nodeInfo' }),
      new P({ name: 'peers', getter: 'admin_peers' }),
      new P({ name: 'datadir', getter: 'admin_datadir' })
    ]
  });
  w._extend({
    property: 'txpool',
    methods: [],
    properties: [
      new P({ name: 'content', getter: 'txpool_content' }),
      new P({ name: 'status', getter: 'txpool_status' })
    ]
  });
  w._extend({
    property: 'clique',
    methods: [
      new M({ name: 'getSnapshot', call: 'clique_getSnapshot', params: 1, inputFormatter: [blockArg] }),
      new M({ name: 'getSigners', call: 'clique_getSigners', params: 1, inputFormatter: [blockArg] }),
      new M({ name: 'propose', call: 'clique_propose', params: 2 }),
      new M({ name: 'discard', call: 'clique_discard', params: 1 }),
      new M({ name: 'status', call: 'clique_status', params: 0 })
    ],
    properties: [new P({ name: 'proposals', getter: 'clique_proposals' })]
  });
  w._extend({
    property: 'miner',
    methods: [
      new M({ name: 'start', call: 'miner_start', params: 1 }),
      new M({ name: 'stop', call: 'miner_stop', params: 0 }),
      new M({ name: 'setEtherbase', call: 'miner_setEtherbase', params: 1 })
    ]
  });
  w._extend({
    methods: [new M({ name: 'sha3', call: 'web3_sha3', params: 1 })],
    properties: [new P({ name: 'clientVersion', getter: 'web3_clientVersion' })]
  });
  w.version = {};
  Object.defineProperty(w.version, 'node', { get: function () { return send('web3_clientVersion', []); } });
  Object.defineProperty(w.version, 'network', { get: function () { return send('net_version', []); } });
  return w;
})();
var eth = web3.eth, net = web3.net, personal = web3.personal, admin = web3.admin, txpool = web3.txpool,
    clique = web3.clique, miner = web3.miner;
