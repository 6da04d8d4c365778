// Four validators split into groups and joined again, as an operator does by restarting them with static-node
// lists of their own group only. With four signers a group of two can seal at most two blocks before both
// are recent signers, so the halves of a 2|2 split stop on forks that may weigh the same; once all are
// connected again each node must learn the other forks and the fork choice must pick one: within 3 s of all
// running again, every node holds one head sealed after the heal.
//
// VYN_PARTITION_SEED repeats a run of the random splits (its seed is printed); VYN_PARTITION_ROUNDS sets
// how many there are (ctest runs a few).
//
// Live splits keep every process running and every connection open: the nodes reach each other through
// relays, one per direction of each link, and a split stops the relays between the groups from carrying
// anything (relay.hpp). Within 3 s of the heal the nodes must hold one head sealed after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "tests/network/relay.hpp"
#include "tests/network/testing.hpp"

namespace {

using namespace std::chrono_literals;
using eth::testing::eventually;
using vyn::tests::network::Network;
using vyn::tests::network::NodeProc;
using vyn::tests::network::Relay;
using Group = std::vector<NodeProc*>;

struct Head {
  uint64_t number = 0;
  std::string line;  // "height <number> <hash>"
};

class Partition : public Network {
 protected:
  void SetUp() override {
    Network::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"a", "b", "c", "d"}) nodes_.push_back(std::make_unique<NodeProc>(tmp.path(), name));
    for (auto& n : nodes_) {
      all_.push_back(n.get());
      signers_.push_back(n.get());
    }
    inTurnOrder_ = all_;  // signer i of the ascending address list is in turn at blocks i mod 4
    std::sort(inTurnOrder_.begin(), inTurnOrder_.end(),
              [](const NodeProc* x, const NodeProc* y) { return x->address() < y->address(); });
  }

  // Stops every node, then starts each group with the group's other members as its only static peers.
  void run(const std::vector<Group>& groups, bool seal) {
    for (auto* n : all_) n->stop();
    for (const auto& g : groups)
      for (auto* n : g) {
        std::vector<const NodeProc*> statics;
        for (auto* o : g)
          if (o != n) statics.push_back(o);
        ASSERT_NO_FATAL_FAILURE(n->start(statics, signers_, seal));
      }
  }

  static Head head(NodeProc& n) {
    Head h;
    h.line = n.cmd("height");
    std::istringstream in(h.line);
    std::string word;
    in >> word >> h.number;
    return h;
  }
  static uint64_t highest(const Group& g) {
    uint64_t top = 0;
    for (auto* n : g) top = std::max(top, head(*n).number);
    return top;
  }
  // The head all members of g hold, if they hold one.
  static std::optional<Head> oneHead(const Group& g) {
    Head first = head(*g[0]);
    for (auto* n : g)
      if (head(*n).line != first.line) return std::nullopt;
    return first;
  }
  // No member of g may seal on the head of any member: the group can seal nothing more. (Members may hold
  // different heads of the same weight and number signed by one signer: the fork choice keeps each node's
  // own until a heavier block comes.)
  static bool stalled(const Group& g) {
    for (auto* at : g) {
      const std::string sealers = at->cmd("sealers");
      if (sealers.rfind("sealers", 0) != 0) return false;
      for (auto* n : g)
        if (sealers.find(eth::toHex0x(n->address().view())) != std::string::npos) return false;
    }
    return true;
  }
  static std::string name(const NodeProc* n) { return eth::toHex0x(n->address().view()).substr(0, 8); }
  // Each node's head, peers and the signers that may seal on its head, for a failure message.
  std::string state() {
    std::string out;
    for (auto* n : all_)
      out += "\n  " + name(n) + ": " + head(*n).line + ", " + n->cmd("peers") + ", " + n->cmd("sealers");
    return out;
  }
  static std::string describe(const std::vector<Group>& groups) {
    std::string out;
    for (const auto& g : groups) {
      out += out.empty() ? "" : " | ";
      for (auto* n : g) out += name(n) + " ";
    }
    return out;
  }

  static uint64_t blockTime(NodeProc& n, uint64_t number) {
    const std::string r = n.cmd("time " + std::to_string(number));
    return r.rfind("time ", 0) == 0 && r != "time none" ? std::stoull(r.substr(5)) : 0;
  }

  // The heads the nodes hold just before a heal, and the time (in the seconds of block timestamps).
  struct BeforeHeal {
    std::set<std::string> heads;
    uint64_t time = 0;
  };
  BeforeHeal beforeHeal() {
    BeforeHeal b;
    for (auto* n : all_) b.heads.insert(head(*n).line);
    b.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return b;
  }
  // Within 3 s of healedAt all nodes hold one head that none held before, sealed after the heal.
  void expectHealed(const BeforeHeal& before, std::chrono::steady_clock::time_point healedAt, const std::string& what) {
    std::optional<Head> h;
    const bool resumed = eventually(
        [&] {
          h = oneHead(all_);
          return h && !before.heads.contains(h->line) && blockTime(*all_[0], h->number) >= before.time;
        },
        3s - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healedAt), 20ms);
    const auto took = std::chrono::steady_clock::now() - healedAt;
    std::cout << what << ": " << (resumed ? "common head " + std::to_string(h->number) : std::string("no common head"))
              << " " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the heal"
              << std::endl;
    ASSERT_TRUE(resumed) << what << ": no common head sealed after the heal within 3 s" << state();
  }

  // Connects all nodes again, sealing: within 3 s of all running they hold one head sealed after the heal.
  void heal(const std::string& what) {
    const BeforeHeal before = beforeHeal();
    ASSERT_NO_FATAL_FAILURE(run({all_}, true));
    ASSERT_NO_FATAL_FAILURE(expectHealed(before, std::chrono::steady_clock::now(), what));
  }

  std::vector<std::unique_ptr<NodeProc>> nodes_;
  Group all_, inTurnOrder_;
  std::vector<const NodeProc*> signers_;
};

// The three ways to split four validators into halves, around the last common block h: the signer X in turn
// at h + 1 with the signer of h, with the signer in turn at h + 2, and with the signer of h - 1. With the
// first, X seals h + 1 in turn and stops, while the other half seals h + 1 and h + 2 out of turn: two forks
// of the same total difficulty.
TEST_F(Partition, EachSplitIntoHalvesAroundTheInTurnSignerHeals) {
  ASSERT_NO_FATAL_FAILURE(run({all_}, true));
  ASSERT_TRUE(eventually([&] { return highest(all_) >= 3; }));
  const char* roles[] = {"the signer of h", "the signer in turn at h + 2", "the signer of h - 1"};
  for (int round = 0; round < 3; ++round) {
    // Not sealing, the nodes settle on one head h.
    ASSERT_NO_FATAL_FAILURE(run({all_}, false));
    std::optional<Head> common;
    ASSERT_TRUE(eventually([&] { return (common = oneHead(all_)).has_value(); }));
    const uint64_t h = common->number;
    NodeProc* x = inTurnOrder_[(h + 1) % 4];
    auto byAddress = [&](const std::string& reply) -> NodeProc* {
      for (auto* n : all_)
        if (reply == "author " + eth::toHex0x(n->address().view())) return n;
      return nullptr;
    };
    NodeProc* byRole[] = {byAddress(all_[0]->cmd("author " + std::to_string(h))), inTurnOrder_[(h + 2) % 4],
                          byAddress(all_[0]->cmd("author " + std::to_string(h - 1)))};
    // Blocks sealed out of turn can give two roles one signer; the split then takes a validator not yet
    // paired with X, so that the three rounds still make the three splits.
    NodeProc* partner = byRole[round];
    std::set<NodeProc*> taken = {x};
    for (int r = 0; r < round; ++r) taken.insert(byRole[r]);
    if (!partner || taken.contains(partner))
      for (auto* n : inTurnOrder_)
        if (!taken.contains(n)) partner = n;
    Group withX = {x, partner}, rest;
    for (auto* n : all_)
      if (n != x && n != partner) rest.push_back(n);
    const std::string what = std::string("split of X with ") + roles[round] + " at h = " + std::to_string(h) +
                             " (" + describe({withX, rest}) + ")";
    SCOPED_TRACE(what);

    ASSERT_NO_FATAL_FAILURE(run({withX, rest}, true));
    ASSERT_TRUE(eventually([&] { return stalled(withX) && stalled(rest); })) << state();
    std::cout << what << ": halves stopped at " << head(*withX[0]).number << " and " << head(*rest[0]).number
              << std::endl;
    ASSERT_NO_FATAL_FAILURE(heal(what));
  }
}

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

// Random splits into halves or three and one, each held for a random number of blocks (or until no group
// can seal), then healed.
TEST_F(Partition, RandomSplitsHeal) {
  const uint64_t seed = envNumber("VYN_PARTITION_SEED", std::random_device{}());
  const uint64_t rounds = envNumber("VYN_PARTITION_ROUNDS", 12);
  std::cout << "VYN_PARTITION_SEED=" << seed << " VYN_PARTITION_ROUNDS=" << rounds << std::endl;
  SCOPED_TRACE("VYN_PARTITION_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  ASSERT_NO_FATAL_FAILURE(run({all_}, true));
  ASSERT_TRUE(eventually([&] { return highest(all_) >= 2; }));
  for (uint64_t round = 0; round < rounds; ++round) {
    Group order = all_;
    std::shuffle(order.begin(), order.end(), rng);
    const size_t firstSize = rng() % 2 ? 2 : 3;
    std::vector<Group> groups = {Group(order.begin(), order.begin() + firstSize),
                                 Group(order.begin() + firstSize, order.end())};
    const uint64_t blocks = rng() % 5;
    const std::string what = "round " + std::to_string(round) + ": " + describe(groups) + "for " +
                             std::to_string(blocks) + " blocks";
    SCOPED_TRACE(what);
    std::cout << what << std::endl;

    const uint64_t base = highest(all_);
    ASSERT_NO_FATAL_FAILURE(run(groups, true));
    ASSERT_TRUE(eventually([&] {
      uint64_t sealed = 0;
      bool allStalled = true;
      for (const auto& g : groups) {
        sealed += highest(g) - std::min(highest(g), base);
        allStalled = allStalled && stalled(g);
      }
      return sealed >= blocks || allStalled;
    })) << state();
    ASSERT_NO_FATAL_FAILURE(heal(what));
  }
}

// The four validators started once, sealing, each with the others as static peers through the relays.
class LivePartition : public Partition {
 protected:
  void SetUp() override {
    Partition::SetUp();
    if (IsSkipped()) return;
    for (auto* from : all_)
      for (auto* to : all_)
        if (from != to) {
          auto& r = relays_[{from, to}];
          r = std::make_unique<Relay>(eth::testing::freePort(), to->port());
          ASSERT_TRUE(r->listening());
        }
    for (auto* n : all_) {
      std::vector<std::string> statics;
      for (auto* o : all_)
        if (o != n) statics.push_back(o->urlAt(relays_[{n, o}]->port()));
      ASSERT_NO_FATAL_FAILURE(n->startWith(statics, signers_, true));
    }
  }
  void TearDown() override {
    for (auto* n : all_) n->stop();
  }

  // Cuts (or mends) both directions of every link between members of different groups.
  void links(const std::vector<Group>& groups, bool cut) {
    auto group = [&](NodeProc* n) {
      for (size_t i = 0; i < groups.size(); ++i)
        if (std::find(groups[i].begin(), groups[i].end(), n) != groups[i].end()) return i;
      return groups.size();
    };
    for (auto& [ends, r] : relays_)
      if (group(ends.first) != group(ends.second)) cut ? r->cut() : r->mend();
  }
  static size_t peers(NodeProc& n) {
    const std::string r = n.cmd("peers");
    return r.rfind("peers ", 0) == 0 ? std::stoul(r.substr(6)) : 0;
  }
  // Splits the running nodes into the groups for the given time, then heals the split: a long split costs
  // the peers across it their connections (none is closed, no ping is answered), and within 3 s of the heal
  // all nodes hold one head that none held before it, sealed after it.
  void splitAndHeal(const std::vector<Group>& groups, std::chrono::seconds length, const std::string& what) {
    ASSERT_TRUE(eventually([&] {
      for (auto* n : all_)
        if (peers(*n) != all_.size() - 1) return false;
      return oneHead(all_).has_value();
    })) << what << ": not all connected on one head" << state();
    const auto start = std::chrono::steady_clock::now();
    links(groups, true);
    // Long enough for the ping deadline, the peers across the split are given up.
    if (length >= 5s) {
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& g : groups)
              for (auto* n : g)
                if (peers(*n) != g.size() - 1) return false;
            return true;
          },
          length))
          << what << ": peers across the split still held" << state();
    }
    std::this_thread::sleep_until(start + length);  // the split's length, whatever the nodes do meanwhile
    const BeforeHeal before = beforeHeal();
    links(groups, false);
    ASSERT_NO_FATAL_FAILURE(expectHealed(before, std::chrono::steady_clock::now(), what));
  }

  std::map<std::pair<NodeProc*, NodeProc*>, std::unique_ptr<Relay>> relays_;
};

// Halves and three and one, held long (well past the ping deadline, so that the connections across carry
// sent data into the split for many seconds) and briefly (healed before any peer is given up).
TEST_F(LivePartition, SplitsOfEveryLengthHealWithinSeconds) {
  ASSERT_TRUE(eventually([&] { return highest(all_) >= 2; }));
  const auto& o = inTurnOrder_;
  const struct {
    std::vector<Group> groups;
    std::chrono::seconds length;
  } splits[] = {
      {{{o[0], o[1]}, {o[2], o[3]}}, 15s},
      {{{o[0], o[1], o[2]}, {o[3]}}, 15s},
      {{{o[0], o[2]}, {o[1], o[3]}}, 1s},
  };
  for (const auto& sp : splits) {
    const std::string what = describe(sp.groups) + "for " + std::to_string(sp.length.count()) + " s";
    SCOPED_TRACE(what);
    ASSERT_NO_FATAL_FAILURE(splitAndHeal(sp.groups, sp.length, what));
  }
}

}  // namespace
