#pragma once
// Test helpers: named signer keys, sealed headers, an in-memory chain reader and a log capture.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "eth/consensus/engine.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/consensus/clique/clique.hpp"
#include "src/log/core/handlers/memory.hpp"
#include "src/log/log.hpp"

namespace vyn::consensus::clique::testing {

// A fixed key per name (one byte is enough to tell the test accounts apart).
inline eth::PrivateKey keyFor(const std::string& name) {
  Bytes k(32, 0);
  k[0] = 0x5c;
  for (size_t i = 0; i < name.size() && i < 30; ++i) k[31 - i] = static_cast<uint8_t>(name[i]);
  return *eth::PrivateKey::fromBytes(k);
}
inline eth::Address addrOf(const std::string& name) { return keyFor(name).address(); }

// Names sorted by their addresses: the order of turns.
inline std::vector<std::string> byAddress(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return addrOf(a) < addrOf(b); });
  return names;
}

// A signing operation with the named key, as an account manager would offer it.
inline SignerFn signerFor(const std::string& name) {
  return [key = keyFor(name)](const eth::Address&, std::string_view mime, BytesView data) -> Result<Bytes> {
    if (mime != kMimetypeClique) return eth::fail("unexpected MIME type");
    auto sig = eth::Sign(eth::Hash(eth::keccak256(data)).view(), key);
    if (!sig) return std::unexpected(sig.error());
    return Bytes(sig->begin(), sig->end());
  };
}

inline void sealWith(Header& h, const eth::PrivateKey& key) {
  if (h.extra.size() < extraVanity + extraSeal) h.extra.resize(extraVanity + extraSeal, 0);
  auto sig = eth::Sign(SealHash(h).view(), key);
  std::copy(sig->begin(), sig->end(), h.extra.end() - extraSeal);
}

inline Bytes checkpointExtra(const std::vector<std::string>& names) {
  std::vector<eth::Address> addrs;
  for (const auto& n : names) addrs.push_back(addrOf(n));
  std::sort(addrs.begin(), addrs.end());
  Bytes extra(extraVanity, 0);
  for (const auto& a : addrs) extra.insert(extra.end(), a.begin(), a.end());
  extra.resize(extra.size() + extraSeal, 0);
  return extra;
}

inline Header genesisHeader(const std::vector<std::string>& signers, uint64_t time = 1000) {
  Header g;
  g.number = 0;
  g.time = time;
  g.difficulty = eth::uint256(1);
  g.gasLimit = 8'000'000;
  g.extra = checkpointExtra(signers);
  return g;
}

struct BlockSpec {
  std::string signer;
  std::string voted;  // empty: no vote
  bool auth = false;
  std::vector<std::string> checkpoint;  // signer list of an epoch block
  int64_t difficulty = -1;              // -1: by turn among turnOrder (or 2 when none given)
  uint64_t timeStep = 1;
  uint8_t vanity = 0;                   // first extra-data byte, to tell competing blocks apart
};

// A header on top of parent, sealed by spec.signer. turnOrder (names sorted by address) sets the difficulty.
inline Header makeHeader(const Header& parent, const BlockSpec& spec, const std::vector<std::string>& turnOrder = {}) {
  Header h;
  h.parentHash = parent.hash();
  h.number = parent.number + 1;
  h.time = parent.time + spec.timeStep;
  h.gasLimit = parent.gasLimit;
  if (!spec.voted.empty()) {
    h.coinbase = addrOf(spec.voted);
    h.nonce = spec.auth ? nonceAuthVote : nonceDropVote;
  }
  h.extra = spec.checkpoint.empty() ? Bytes(extraVanity + extraSeal, 0) : checkpointExtra(spec.checkpoint);
  h.extra[0] = spec.vanity;
  if (spec.difficulty >= 0) {
    h.difficulty = eth::uint256(static_cast<uint64_t>(spec.difficulty));
  } else if (!turnOrder.empty()) {
    auto it = std::find(turnOrder.begin(), turnOrder.end(), spec.signer);
    bool inturn = it != turnOrder.end() && h.number % turnOrder.size() == static_cast<size_t>(it - turnOrder.begin());
    h.difficulty = eth::uint256(inturn ? diffInTurn : diffNoTurn);
  } else {
    h.difficulty = eth::uint256(diffInTurn);
  }
  sealWith(h, keyFor(spec.signer));
  return h;
}

// Headers in memory: every added header can be found by hash; the canonical ones also by number.
class FakeChain : public eth::consensus::ChainHeaderReader {
 public:
  explicit FakeChain(const Header& genesis, uint64_t period = 0, uint64_t epoch = 30000) {
    config_ = eth::params::ChainConfig::allAtGenesis(1337);
    config_.clique = eth::params::CliqueConfig{period, epoch, false};
    addCanonical(genesis);
  }
  void addSide(const Header& h) { byHash_[h.hash()] = h; }
  void addCanonical(const Header& h) {
    addSide(h);
    if (canonical_.size() <= h.number) canonical_.resize(h.number + 1);
    canonical_[h.number] = h;
    canonical_.resize(h.number + 1);
  }
  // Headers below floor are no longer served (as if the reader could not reach them).
  void hideBelow(uint64_t floor) { floor_ = floor; }
  const Header& head() const { return canonical_.back(); }
  const Header& at(uint64_t n) const { return canonical_.at(n); }

  const eth::params::ChainConfig& config() const override { return config_; }
  Header currentHeader() const override { return canonical_.back(); }
  std::optional<Header> getHeader(const eth::Hash& hash, uint64_t number) const override {
    auto h = getHeaderByHash(hash);
    if (!h || h->number != number) return std::nullopt;
    return h;
  }
  std::optional<Header> getHeaderByNumber(uint64_t number) const override {
    if (number >= canonical_.size() || number < floor_) return std::nullopt;
    return canonical_[number];
  }
  std::optional<Header> getHeaderByHash(const eth::Hash& hash) const override {
    auto it = byHash_.find(hash);
    if (it == byHash_.end() || it->second.number < floor_) return std::nullopt;
    return it->second;
  }

 private:
  eth::params::ChainConfig config_;
  std::unordered_map<eth::Hash, Header> byHash_;
  std::vector<Header> canonical_;
  uint64_t floor_ = 0;
};

// Extends the canonical chain by blocks sealed by the given names in order, difficulty by turn.
inline void extend(FakeChain& chain, const std::vector<std::string>& sealers, const std::vector<std::string>& turnOrder) {
  for (const auto& s : sealers) chain.addCanonical(makeHeader(chain.head(), BlockSpec{.signer = s}, turnOrder));
}

// A logger that keeps what it is given, at debug level and above.
class LogCapture {
 public:
  LogCapture() : registry_(config()) {}
  const vyn::log::Log* log() { return &registry_.Default(); }
  std::vector<vyn::log::core::Entry> entries() {
    auto mem = std::dynamic_pointer_cast<vyn::log::core::handlers::memory::Handler>(registry_.Default().Handler());
    return mem ? mem->Snapshot() : std::vector<vyn::log::core::Entry>{};
  }
  // The value text of field key in the last entry with message msg; nullopt when there is no such entry.
  std::optional<std::string> field(const std::string& msg, const std::string& key) {
    auto es = entries();
    for (auto it = es.rbegin(); it != es.rend(); ++it) {
      if (it->message != msg) continue;
      for (const auto& f : it->fields) {
        if (f->Name == key) return f->Value.text();
      }
      return std::string();
    }
    return std::nullopt;
  }
  bool has(const std::string& msg) { return field(msg, "\x01").has_value(); }

 private:
  static vyn::log::Config config() {
    vyn::log::Config c;
    c.Level = "debug";
    c.Handler = "memory";
    return c;
  }
  vyn::log::Registry registry_;
};

}  // namespace vyn::consensus::clique::testing
