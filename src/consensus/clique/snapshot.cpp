/*
 * Replays block headers over a set of signers to work out who may sign and who has been voted in
 * or out. apply does this on a working copy: for each header it recovers the signer, checks it
 * against the signer set and the recent window, then updates votes through uncast and cast and
 * changes the set on a majority. Votes and Tally hold the same votes in two forms and have to
 * change together. toJson and fromJson carry the state to and from the database, while
 * loadSnapshot takes configuration and signature cache from its caller.
 */
#include "src/consensus/clique/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "src/log/log.hpp"

namespace vyn::consensus::clique {

namespace {

std::string numberKey(uint64_t n) { return std::to_string(n); }

Result<eth::Address> addressFrom(const nlohmann::json& j) {
  if (!j.is_string()) return eth::fail("invalid address");
  return eth::parseAddress(j.get<std::string>());
}

// Accepts integers of zero and above. The signed branch is for values held as int64_t, where 5
// passes and -5 fails; 5.0 is held as a float and refused.
Result<uint64_t> uintFrom(const nlohmann::json& j) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) return eth::fail("invalid number");
  return j.get<uint64_t>();
}

}  // namespace

Bytes snapshotKey(const eth::Hash& hash) {
  static constexpr std::string_view kPrefix = "clique-";
  Bytes k(kPrefix.size() + hash.size());
  std::copy(kPrefix.begin(), kPrefix.end(), k.begin());
  std::copy(hash.begin(), hash.end(), k.begin() + kPrefix.size());
  return k;
}

// Signers go into an ordered set, so duplicates collapse and the input order does not matter.
// Votes stays absent and log stays null.
Snapshot Snapshot::newSnapshot(const eth::params::CliqueConfig& config, std::shared_ptr<SignerCache> sigcache,
                               uint64_t number, const eth::Hash& hash, const std::vector<eth::Address>& signers) {
  Snapshot s;
  s.config = config;
  s.sigcache = std::move(sigcache);
  s.Number = number;
  s.Hash = hash;
  s.Signers.insert(signers.begin(), signers.end());
  return s;
}

Result<Snapshot> Snapshot::loadSnapshot(const eth::params::CliqueConfig& config, std::shared_ptr<SignerCache> sigcache,
                                        const eth::db::KeyValueStore& db, const eth::Hash& hash) {
  auto blob = db.get(snapshotKey(hash));
  if (!blob) return std::unexpected(blob.error());
  if (!*blob) return eth::fail("not found");
  // With exceptions turned off, malformed text gives a discarded value, which becomes an ordinary
  // error below.
  auto j = nlohmann::json::parse((*blob)->begin(), (*blob)->end(), nullptr, false);
  if (j.is_discarded()) return eth::fail("invalid snapshot JSON");
  auto s = fromJson(j);
  if (!s) return s;
  s->config = config;
  s->sigcache = std::move(sigcache);
  return s;
}

Result<void> Snapshot::store(eth::db::KeyValueStore& db) const {
  std::string blob = toJson().dump();
  return db.put(snapshotKey(Hash), eth::asBytes(blob));
}

Snapshot Snapshot::copy() const {
  Snapshot s = *this;
  // A copy always carries a vote list of its own, empty when this one had none.
  if (!s.Votes) s.Votes.emplace();
  return s;
}

std::vector<eth::Address> Snapshot::signers() const { return {Signers.begin(), Signers.end()}; }

bool Snapshot::inturn(uint64_t number, const eth::Address& signer) const {
  if (Signers.empty()) return false;
  auto it = Signers.find(signer);
  if (it == Signers.end()) return false;
  uint64_t index = static_cast<uint64_t>(std::distance(Signers.begin(), it));
  return number % Signers.size() == index;
}

// Adds one vote to the tally. An existing entry's direction is not compared because membership
// settles it: a non-signer can collect just votes to add, a signer just votes to drop, and apply
// clears the entry when membership changes.
bool Snapshot::cast(const eth::Address& address, bool authorize) {
  bool signer = Signers.contains(address);
  if (signer == authorize) return false;  // adding a signer or dropping a non-signer means nothing
  auto it = Tally.find(address);
  if (it != Tally.end()) {
    it->second.Votes++;
  } else {
    Tally.emplace(address, clique::Tally{authorize, 1});
  }
  return true;
}

// Takes back one vote counted by cast. A count of 2 becomes 1, and a count of 1 removes the entry,
// so no zero tallies remain; an entry of the other direction is left alone.
bool Snapshot::uncast(const eth::Address& address, bool authorize) {
  auto it = Tally.find(address);
  if (it == Tally.end() || it->second.Authorize != authorize) return false;
  if (it->second.Votes > 1) {
    it->second.Votes--;
  } else {
    Tally.erase(it);
  }
  return true;
}

const vyn::log::Log& Snapshot::logger() const { return log ? *log : vyn::log::Default(); }

// Continues the state over headers that must start at Number + 1 and rise by one. Numbers alone
// are compared, not parent hashes, so the caller has to pass headers of one branch. An error
// discards the working copy.
Result<Snapshot> Snapshot::apply(const std::vector<Header>& headers) const {
  // Returned as it is, not through copy(), so an absent vote list stays absent.
  if (headers.empty()) return *this;
  for (size_t i = 0; i + 1 < headers.size(); ++i) {
    if (headers[i + 1].number != headers[i].number + 1) return eth::fail(errInvalidVotingChain);
  }
  if (headers.front().number != Number + 1) return eth::fail(errInvalidVotingChain);

  Snapshot snap = copy();
  // A configured epoch of 0 selects the default, which keeps zero out of the modulo below.
  uint64_t epoch = config.epoch ? config.epoch : epochLength;
  auto start = std::chrono::steady_clock::now();
  auto logged = start;
  for (size_t i = 0; i < headers.size(); ++i) {
    const Header& header = headers[i];
    uint64_t number = header.number;
    // A block at a multiple of the epoch starts with no open votes; Signers and Recents carry
    // over.
    if (number % epoch == 0) {
      snap.Votes.reset();
      snap.Tally.clear();
    }
    // The oldest signer of the window may sign again.
    if (uint64_t limit = snap.Signers.size() / 2 + 1; number >= limit) snap.Recents.erase(number - limit);

    auto signer = ecrecover(header, sigcache.get());
    if (!signer) return std::unexpected(signer.error());
    if (!snap.Signers.contains(*signer)) return eth::fail(errUnauthorizedSigner);
    for (const auto& [block, recent] : snap.Recents) {
      if (recent == *signer) return eth::fail(errRecentlySigned);
    }
    snap.Recents[number] = *signer;

    // A signer's new vote on an account replaces its earlier one.
    if (snap.Votes) {
      auto& votes = *snap.Votes;
      for (auto it = votes.begin(); it != votes.end(); ++it) {
        if (it->Signer == *signer && it->Address == header.coinbase) {
          snap.uncast(it->Address, it->Authorize);
          votes.erase(it);
          break;
        }
      }
    }
    bool authorize;
    if (header.nonce == nonceAuthVote) {
      authorize = true;
    } else if (header.nonce == nonceDropVote) {
      authorize = false;
    } else {
      return eth::fail(errInvalidVote);
    }
    if (snap.cast(header.coinbase, authorize)) {
      if (!snap.Votes) snap.Votes.emplace();
      snap.Votes->push_back(Vote{*signer, number, header.coinbase, authorize});
    }

    auto t = snap.Tally.find(header.coinbase);
    // More than half is needed, in whole-number division: 3 of 5 signers (3 > 2), 2 of 2 (2 > 1),
    // and a sole signer decides alone (1 > 0).
    if (t != snap.Tally.end() && static_cast<size_t>(t->second.Votes) > snap.Signers.size() / 2) {
      if (t->second.Authorize) {
        snap.Signers.insert(header.coinbase);
      } else {
        snap.Signers.erase(header.coinbase);
        // A smaller set can shorten the window. Going from four signers to three at block 10
        // lowers the limit from 3 to 2, so entry 8 goes too, after entry 7 was erased above.
        if (uint64_t limit = snap.Signers.size() / 2 + 1; number >= limit) snap.Recents.erase(number - limit);
        // Votes of the removed signer no longer count.
        if (snap.Votes) {
          auto& votes = *snap.Votes;
          for (auto it = votes.begin(); it != votes.end();) {
            if (it->Signer == header.coinbase) {
              snap.uncast(it->Address, it->Authorize);
              it = votes.erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      // The matter is settled, so the remaining votes on this account go along with its tally, and
      // a later proposal starts from zero.
      if (snap.Votes) {
        std::erase_if(*snap.Votes, [&](const Vote& v) { return v.Address == header.coinbase; });
      }
      snap.Tally.erase(header.coinbase);
    }

    auto now = std::chrono::steady_clock::now();
    if (now - logged > std::chrono::seconds(8)) {
      logger().Info("Reconstructing voting history", "processed", static_cast<uint64_t>(i), "total",
                    static_cast<uint64_t>(headers.size()), "elapsed", now - start);
      logged = now;
    }
  }
  if (auto elapsed = std::chrono::steady_clock::now() - start; elapsed > std::chrono::seconds(8)) {
    logger().Info("Reconstructed voting history", "processed", static_cast<uint64_t>(headers.size()), "elapsed",
                  elapsed);
  }
  snap.Number += headers.size();
  snap.Hash = headers.back().hash();
  return snap;
}

nlohmann::ordered_json Snapshot::toJson() const {
  // Map keys are written in the ascending order of their texts.
  nlohmann::ordered_json j;
  j["number"] = Number;
  j["hash"] = Hash.hex();
  auto signers = nlohmann::ordered_json::object();
  for (const auto& a : Signers) signers[a.lowerHex()] = nlohmann::ordered_json::object();
  j["signers"] = std::move(signers);
  // Recents is ordered by number, but as text "100" precedes "99", hence the sort. Signers and
  // Tally need none, since lower-case hex keeps the byte order of addresses.
  std::vector<std::pair<std::string, std::string>> recents;
  for (const auto& [n, a] : Recents) recents.emplace_back(numberKey(n), a.lowerHex());
  std::sort(recents.begin(), recents.end());
  auto r = nlohmann::ordered_json::object();
  for (auto& [k, v] : recents) r[k] = v;
  j["recents"] = std::move(r);
  // Null and an empty array are kept apart; fromJson restores the difference, and sameState would
  // notice its loss.
  if (!Votes) {
    j["votes"] = nullptr;
  } else {
    auto votes = nlohmann::ordered_json::array();
    for (const auto& v : *Votes) {
      nlohmann::ordered_json o;
      o["signer"] = v.Signer.lowerHex();
      o["block"] = v.Block;
      o["address"] = v.Address.lowerHex();
      o["authorize"] = v.Authorize;
      votes.push_back(std::move(o));
    }
    j["votes"] = std::move(votes);
  }
  auto tally = nlohmann::ordered_json::object();
  for (const auto& [a, t] : Tally) {
    nlohmann::ordered_json o;
    o["authorize"] = t.Authorize;
    o["votes"] = t.Votes;
    tally[a.lowerHex()] = std::move(o);
  }
  j["tally"] = std::move(tally);
  return j;
}

// number and hash are required; the other sections count as empty or absent when missing or of
// another type. config, sigcache and log keep their defaults.
Result<Snapshot> Snapshot::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return eth::fail("invalid snapshot JSON");
  Snapshot s;
  auto num = uintFrom(j.value("number", nlohmann::json()));
  if (!num) return std::unexpected(num.error());
  s.Number = *num;
  if (!j.contains("hash") || !j["hash"].is_string()) return eth::fail("invalid hash");
  auto h = eth::parseHash(j["hash"].get<std::string>());
  if (!h) return std::unexpected(h.error());
  s.Hash = *h;
  if (auto it = j.find("signers"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      auto a = eth::parseAddress(k);
      if (!a) return std::unexpected(a.error());
      s.Signers.insert(*a);
    }
  }
  if (auto it = j.find("recents"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), n);
      // The whole key must be a number that fits 64 bits; "12x" stops early and is refused.
      if (ec != std::errc() || p != k.data() + k.size()) return eth::fail("invalid recents key");
      auto a = addressFrom(v);
      if (!a) return std::unexpected(a.error());
      s.Recents[n] = *a;
    }
  }
  if (auto it = j.find("votes"); it != j.end() && it->is_array()) {
    s.Votes.emplace();
    for (const auto& v : *it) {
      if (!v.is_object()) return eth::fail("invalid vote");
      auto signer = addressFrom(v.value("signer", nlohmann::json()));
      auto block = uintFrom(v.value("block", nlohmann::json()));
      auto addr = addressFrom(v.value("address", nlohmann::json()));
      if (!signer || !block || !addr) return eth::fail("invalid vote");
      s.Votes->push_back(Vote{*signer, *block, *addr, v.value("authorize", false)});
    }
  }
  if (auto it = j.find("tally"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      auto a = eth::parseAddress(k);
      if (!a || !v.is_object()) return eth::fail("invalid tally");
      s.Tally[*a] = clique::Tally{v.value("authorize", false), v.value("votes", 0)};
    }
  }
  return s;
}

}  // namespace vyn::consensus::clique
