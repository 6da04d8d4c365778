/*
 * Turns a genesis description into its block and state, reads and writes its JSON form, and sets
 * up a store with it. fromJson fills a Genesis, toBlock commits the alloc accounts to get the
 * state root and builds the header around it, and hash does the same on a throwaway store.
 * setupGenesisBlock writes all this to an empty store; on a store that has a genesis it compares
 * hashes and then checks and updates the chain config.
 */
#include "eth/core/genesis.hpp"

#include "eth/common/hex.hpp"
#include "eth/common/hexutil.hpp"
#include "eth/core/rawdb.hpp"
#include "eth/state/statedb.hpp"

namespace eth::core {
namespace {

std::string hexU64(uint64_t v) { return hexutil::encodeUint64(v); }

// Numbers of the genesis form: "0x" hexadecimal, decimal text, or a JSON number.
Result<uint256> readNumber(const nlohmann::json& v, const char* what) {
  // A negative or fractional JSON number matches neither branch and ends in the error below.
  if (v.is_number_unsigned()) return uint256(v.get<uint64_t>());
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::optional<uint256> r;
    // A bare "0x" has no digits, so it is not taken as hexadecimal and goes to the decimal parser.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
      r = uint256::fromHex(s);
    else
      r = uint256::fromDecimal(s);
    if (r) return *r;
  }
  return fail(std::string("invalid genesis ") + what);
}

// A missing or null key reads as 0, so callers cannot tell it from a written 0. A number wider
// than 64 bits is refused, not truncated.
Result<uint64_t> readU64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return uint64_t(0);
  auto v = readNumber(*it, key);
  if (!v) return std::unexpected(v.error());
  if (!v->fitsU64()) return fail(std::string("invalid genesis ") + key);
  return v->low64();
}

Result<Bytes> readData(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Bytes{};
  if (!it->is_string()) return fail(std::string("invalid genesis ") + key);
  return hexutil::decodeData(it->get<std::string>());
}

Result<Hash> readHash(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Hash();
  if (!it->is_string()) return fail(std::string("invalid genesis ") + key);
  return parseHash(it->get<std::string>());
}

// Addresses of the alloc map may come with or without "0x".
Result<Address> readAllocAddress(std::string s) {
  // Adding the prefix first lets both spellings go through the same parser.
  if (!(s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) s = "0x" + s;
  return parseAddress(s);
}

// Needs at least two characters, since substr throws past the end; it drops them without looking
// at what they are.
std::string noPrefix(const std::string& s) { return s.substr(2); }

}  // namespace

// The state nodes are committed to store as a side effect; with a null store they go to scratch
// and vanish when the call returns. The block itself is returned and not written.
Result<Block> Genesis::toBlock(db::KeyValueStore* store) const {
  db::MemoryDB scratch;
  auto st = state::StateDB::open(store ? store : &scratch);
  if (!st) return std::unexpected(st.error());
  for (const auto& [addr, acct] : alloc) {
    st->addBalance(addr, acct.balance);
    if (!acct.code.empty()) st->setCode(addr, acct.code);
    st->setNonce(addr, acct.nonce);
    for (const auto& [k, v] : acct.storage) st->setState(addr, uint256::load32(k.data()), uint256::load32(v.data()));
  }
  // The flag that generateChain derives from EIP-158 is fixed to false here, whatever the config
  // says, so the same alloc gives the same root under any config.
  auto root = st->commit(false);
  if (!root) return std::unexpected(root.error());
  Block b;
  Header& h = b.header;
  h.number = number;
  // Big-endian: a nonce of 0x42 gives seven zero bytes and then 0x42.
  for (int i = 0; i < 8; ++i) h.nonce[size_t(i)] = uint8_t(nonce >> (8 * (7 - i)));
  h.time = timestamp;
  h.parentHash = parentHash;
  h.extra = extraData;
  // A gas limit of 0 means the default. Difficulty is optional instead, so a written 0 stays 0 and
  // only an absent one takes the default.
  h.gasLimit = gasLimit ? gasLimit : kGenesisGasLimit;
  h.gasUsed = gasUsed;
  h.difficulty = difficulty ? *difficulty : uint256(kGenesisDifficulty);
  h.mixDigest = mixHash;
  h.coinbase = coinbase;
  h.root = *root;
  return b;
}

Result<Hash> Genesis::hash() const {
  auto b = toBlock(nullptr);
  if (!b) return std::unexpected(b.error());
  return b->hash();
}

nlohmann::ordered_json Genesis::toJson() const {
  nlohmann::ordered_json j;
  j["config"] = config.toJson();
  j["nonce"] = hexU64(nonce);
  j["timestamp"] = hexU64(timestamp);
  j["extraData"] = hexutil::encodeData(extraData);
  j["gasLimit"] = hexU64(gasLimit);
  // Null keeps an absent difficulty apart from a written 0, and fromJson reads it back as absent.
  if (difficulty)
    j["difficulty"] = hexutil::encodeUint256(*difficulty);
  else
    j["difficulty"] = nullptr;
  j["mixHash"] = mixHash.hex();
  j["coinbase"] = coinbase.lowerHex();
  nlohmann::ordered_json a = nlohmann::ordered_json::object();
  for (const auto& [addr, acct] : alloc) {
    nlohmann::ordered_json e;
    // Code, storage and a zero nonce are left out when empty, as fromJson fills in the same
    // defaults. Balance is written even when zero because fromJson requires it.
    if (!acct.code.empty()) e["code"] = hexutil::encodeData(acct.code);
    if (!acct.storage.empty()) {
      nlohmann::ordered_json s;
      for (const auto& [k, v] : acct.storage) s[k.hex()] = v.hex();
      e["storage"] = s;
    }
    e["balance"] = hexutil::encodeUint256(acct.balance);
    if (acct.nonce) e["nonce"] = hexU64(acct.nonce);
    a[noPrefix(addr.lowerHex())] = e;
  }
  j["alloc"] = a;
  j["number"] = hexU64(number);
  j["gasUsed"] = hexU64(gasUsed);
  j["parentHash"] = parentHash.hex();
  return j;
}

Result<Genesis> Genesis::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("genesis: not a JSON object");
  Genesis g;
  auto cfg = j.find("config");
  if (cfg == j.end() || cfg->is_null()) return fail(kErrNoGenesis);
  auto c = params::ChainConfig::fromJson(*cfg);
  if (!c) return std::unexpected(c.error());
  g.config = *c;
// Each use returns from fromJson on the first bad field, so no partly filled Genesis gets out.
#define VYN_READ(field, fn, key)                      \
  if (auto r = fn(j, key); !r) {                      \
    return std::unexpected(r.error());                \
  } else {                                            \
    g.field = *r;                                     \
  }
  VYN_READ(nonce, readU64, "nonce")
  VYN_READ(timestamp, readU64, "timestamp")
  VYN_READ(extraData, readData, "extraData")
  VYN_READ(gasLimit, readU64, "gasLimit")
  VYN_READ(mixHash, readHash, "mixHash")
  VYN_READ(number, readU64, "number")
  VYN_READ(gasUsed, readU64, "gasUsed")
  VYN_READ(parentHash, readHash, "parentHash")
#undef VYN_READ
  if (auto it = j.find("difficulty"); it != j.end() && !it->is_null()) {
    auto d = readNumber(*it, "difficulty");
    if (!d) return std::unexpected(d.error());
    g.difficulty = *d;
  }
  if (auto it = j.find("coinbase"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid genesis coinbase");
    auto a = parseAddress(it->get<std::string>());
    if (!a) return std::unexpected(a.error());
    g.coinbase = *a;
  }
  auto alloc = j.find("alloc");
  // An empty alloc object is accepted; a missing one is an error.
  if (alloc == j.end() || !alloc->is_object()) return fail("missing required field 'alloc' for Genesis");
  for (const auto& [k, v] : alloc->items()) {
    auto addr = readAllocAddress(k);
    if (!addr) return std::unexpected(addr.error());
    GenesisAccount acct;
    // On a value that is not an object, find returns end, so such an account fails here as one
    // without a balance.
    auto bal = v.find("balance");
    if (bal == v.end()) return fail("missing required field 'balance' for GenesisAccount");
    auto b = readNumber(*bal, "balance");
    if (!b) return std::unexpected(b.error());
    acct.balance = *b;
    auto n = readU64(v, "nonce");
    if (!n) return std::unexpected(n.error());
    acct.nonce = *n;
    auto code = readData(v, "code");
    if (!code) return std::unexpected(code.error());
    acct.code = *code;
    if (auto s = v.find("storage"); s != v.end() && s->is_object()) {
      for (const auto& [sk, sv] : s->items()) {
        if (!sv.is_string()) return fail("invalid genesis storage");
        auto key = parseHash(sk);
        auto val = parseHash(sv.get<std::string>());
        if (!key || !val) return fail("invalid genesis storage");
        acct.storage[*key] = *val;
      }
    }
    // Keys with and without "0x" can name the same address; the one read later replaces the
    // earlier.
    g.alloc[*addr] = std::move(acct);
  }
  return g;
}

Result<Genesis> Genesis::parse(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value, which is tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("genesis: invalid JSON");
  return fromJson(j);
}

Result<SetupResult> setupGenesisBlock(db::KeyValueStore& db, const Genesis* genesis) {
  auto stored = rawdb::readCanonicalHash(db, 0);
  // No canonical hash at number 0 means the store has no genesis yet, so one must be given.
  if (!stored || stored->isZero()) {
    if (!genesis) return fail(kErrNoGenesis);
    // The state goes into the same batch as the block, so a crash leaves either all of it or nothing.
    db::MemoryDB stateNodes;
    auto block = genesis->toBlock(&stateNodes);
    if (!block) return std::unexpected(block.error());
    db::Batch b;
    // Copies every state node into the batch, since the block's root is of no use without them.
    for (auto it = stateNodes.newIterator(); it->next();) b.put(it->key(), it->value());
    const Hash hash = block->hash();
    // The total difficulty starts as the block's own, with nothing below it to add.
    rawdb::writeTd(b, hash, block->number(), block->header.difficulty);
    rawdb::writeBlock(b, *block);
    rawdb::writeReceipts(b, hash, block->number(), {});
    rawdb::writeCanonicalHash(b, hash, block->number());
    // All three head markers start at the genesis block.
    rawdb::writeHeadBlockHash(b, hash);
    rawdb::writeHeadFastBlockHash(b, hash);
    rawdb::writeHeadHeaderHash(b, hash);
    rawdb::writeChainConfig(b, hash, genesis->config);
    if (auto r = db.write(b); !r) return std::unexpected(r.error());
    return SetupResult{genesis->config, hash};
  }
  if (genesis) {
    // Computed on a scratch store, so a genesis that does not match leaves the database untouched.
    auto hash = genesis->hash();
    if (!hash) return std::unexpected(hash.error());
    if (*hash != *stored)
      return fail("database contains incompatible genesis (have " + toHex(stored->view()) + ", want " +
                  toHex(hash->view()) + ")");
  }
  auto storedCfg = rawdb::readChainConfig(db, *stored);
  // With no genesis given, the stored config is used as it is and nothing is written.
  if (!genesis) {
    if (!storedCfg) return fail("Found genesis block without chain config");
    return SetupResult{*storedCfg, *stored};
  }
  const params::ChainConfig& next = genesis->config;
  if (storedCfg) {
    // Stays 0 when the head header or its number cannot be found, and the check below then runs as
    // if the chain were at genesis.
    uint64_t head = 0;
    if (auto hh = rawdb::readHeadHeaderHash(db))
      if (auto n = rawdb::readHeaderNumber(db, *hh)) head = *n;
    // Must come before the write below: a config that conflicts with the chain up to head is
    // refused while the old one is still stored.
    if (auto r = storedCfg->checkCompatible(next, head); !r) return std::unexpected(r.error());
  }
  // Only the config is replaced; the genesis block and its state stay as stored.
  db::Batch b;
  rawdb::writeChainConfig(b, *stored, next);
  if (auto r = db.write(b); !r) return std::unexpected(r.error());
  return SetupResult{next, *stored};
}

}  // namespace eth::core
