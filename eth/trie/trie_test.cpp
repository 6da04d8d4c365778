#include "eth/trie/trie.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/db/kv.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::trie {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
  const char* env = std::getenv("VYN_ETHTESTS");
  return fs::path(env && *env ? env : VYN_ETHTESTS_DIR) / "TrieTests";
}

// Fixture strings: "0x..." is hex, anything else is the text's bytes; null is absent.
std::optional<Bytes> fixtureBytes(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  std::string s = j.get<std::string>();
  if (s.starts_with("0x")) return *fromHex0x(s);
  return toBytes(s);
}

template <class T>
void applyAll(T& t, const nlohmann::json& in) {
  std::vector<std::pair<std::optional<Bytes>, std::optional<Bytes>>> ops;
  if (in.is_array())
    for (auto& kv : in) ops.emplace_back(fixtureBytes(kv[0]), fixtureBytes(kv[1]));
  else
    for (auto& [k, v] : in.items()) ops.emplace_back(fixtureBytes(k), fixtureBytes(v));
  for (auto& [k, v] : ops) ASSERT_TRUE(t.update(*k, v ? *v : Bytes{}));
}

TEST(TrieFixtures, RootsMatch) {
  if (!fs::exists(fixtures())) GTEST_SKIP() << "no fixtures at " << fixtures();
  struct File { const char* name; bool secure; };
  int vectors = 0;
  for (auto [name, secure] : {File{"trietest.json", false}, File{"trieanyorder.json", false},
                              File{"trietest_secureTrie.json", true}, File{"trieanyorder_secureTrie.json", true},
                              File{"hex_encoded_securetrie_test.json", true}}) {
    std::ifstream f(fixtures() / name);
    auto doc = nlohmann::json::parse(f);
    for (auto& [testName, tc] : doc.items()) {
      Hash want = *parseHash(tc["root"].get<std::string>());
      Hash got;
      if (secure) {
        SecureTrie t;
        applyAll(t, tc["in"]);
        got = t.hash();
      } else {
        Trie t;
        applyAll(t, tc["in"]);
        got = t.hash();
      }
      EXPECT_EQ(got.hex(), want.hex()) << name << " " << testName;
      ++vectors;
    }
  }
  EXPECT_GT(vectors, 0);
}

TEST(TrieFixtures, NextAndPreviousKeys) {
  if (!fs::exists(fixtures())) GTEST_SKIP() << "no fixtures at " << fixtures();
  std::ifstream f(fixtures() / "trietestnextprev.json");
  auto doc = nlohmann::json::parse(f);
  for (auto& [testName, tc] : doc.items()) {
    Trie t;
    for (auto& k : tc["in"]) ASSERT_TRUE(t.update(toBytes(k.get<std::string>()), toBytes(k.get<std::string>())));
    std::vector<std::string> keys;
    ASSERT_TRUE(t.forEach([&](BytesView k, BytesView) {
      keys.emplace_back(asString(k));
      return true;
    }));
    for (auto& c : tc["tests"]) {
      std::string key = c[0], prev, next;
      for (auto& k : keys) {
        if (k < key) prev = k;
        if (k > key && next.empty()) next = k;
      }
      EXPECT_EQ(prev, c[1].get<std::string>()) << testName << " " << key;
      EXPECT_EQ(next, c[2].get<std::string>()) << testName << " " << key;
    }
  }
}

// Updates, deletions and reloads from a store against a plain map: the trie must hold exactly the map's
// entries and hash the same however the map was reached.
TEST(Trie, AgreesWithMapThroughUpdatesDeletesAndReload) {
  db::MemoryDB store;
  Trie t(&store);
  std::map<Bytes, Bytes> ref;
  uint64_t seed = 1;
  auto rnd = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i) {
      Bytes k(1 + rnd() % 4);
      for (auto& b : k) b = uint8_t(rnd() % 6);  // few distinct nibbles: many shared prefixes
      if (rnd() % 3 == 0) {
        ASSERT_TRUE(t.remove(k));
        ref.erase(k);
      } else {
        Bytes v(1 + rnd() % 40, uint8_t(rnd()));
        ASSERT_TRUE(t.update(k, v));
        ref[k] = v;
      }
    }
    db::Batch b;
    Hash root = t.commit(b);
    ASSERT_TRUE(store.write(b));
    // A trie built from scratch in sorted order has the same root.
    Trie fresh;
    for (auto& [k, v] : ref) ASSERT_TRUE(fresh.update(k, v));
    ASSERT_EQ(fresh.hash(), root);
    // Reopened from the store it reads every entry back and walks them in order.
    auto reopened = Trie::open(&store, root);
    ASSERT_TRUE(reopened) << reopened.error().message;
    for (auto& [k, v] : ref) ASSERT_EQ(**reopened->get(k), v);
    std::vector<Bytes> walked;
    ASSERT_TRUE(reopened->forEach([&](BytesView k, BytesView) {
      walked.emplace_back(k.begin(), k.end());
      return true;
    }));
    ASSERT_EQ(walked.size(), ref.size());
    ASSERT_TRUE(std::equal(walked.begin(), walked.end(), ref.begin(), [](auto& a, auto& b) { return a == b.first; }));
    t = std::move(*reopened);
  }
}

// A list's root, built from its entries in key order, is the root of the trie that holds them: across the
// lengths where the index keys change size (1, 2 and 3 bytes, the index 0 among them) and items short enough
// to sit inside their parent node, long ones, and empty ones (no entry).
TEST(Trie, ListRootIsTheTriesRoot) {
  struct Case {
    size_t items;
    size_t (*length)(size_t i);
  };
  const std::vector<Case> cases = {
      {1, [](size_t) { return size_t(1); }},
      {2, [](size_t) { return size_t(40); }},
      {16, [](size_t i) { return i % 3 + 1; }},
      {127, [](size_t i) { return i * 7 % 90 + 1; }},
      {128, [](size_t) { return size_t(2); }},
      {129, [](size_t i) { return i * 13 % 300 + 1; }},
      {256, [](size_t i) { return i % 5 == 0 ? size_t(0) : i % 40 + 1; }},
      {257, [](size_t) { return size_t(31); }},
      {1000, [](size_t i) { return i * 31 % 200 + 1; }},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> items;
    Trie t;
    for (size_t i = 0; i < c.items; ++i) {
      items.emplace_back(c.length(i), uint8_t(i * 7 + 1));
      ASSERT_TRUE(t.update(rlp::encodeUint(uint64_t(i)), items.back()));
    }
    EXPECT_EQ(listRoot(items), t.hash()) << c.items << " items";
  }
}

TEST(Trie, EmptyRootsAndMissingNodes) {
  EXPECT_EQ(Trie().hash(), kEmptyRoot);
  EXPECT_EQ(kEmptyRoot.hex(), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(listRoot({}), kEmptyRoot);
  db::MemoryDB store;
  Hash bogus = keccak256("nothing");
  auto r = Trie::open(&store, bogus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing trie node " + bogus.hex());
  // A store missing an inner node: the error surfaces on the read that needs it, not as a wrong answer.
  Trie t(&store);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.update(keccak256(std::to_string(i)), Bytes(40, uint8_t(i))));
  db::Batch b;
  Hash root = t.commit(b);
  for (auto& [k, v] : b.ops())
    if (k == root.toBytes()) ASSERT_TRUE(store.put(k, *v));  // only the root node is stored
  auto partial = Trie::open(&store, root);
  ASSERT_TRUE(partial);
  auto got = partial->get(keccak256("7"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("missing trie node 0x"));
}

}  // namespace
}  // namespace eth::trie
