/*
 * Exercises the state over in-memory stores and one on disk: undoing changes, removing accounts at
 * the end of a transaction, and reading a committed state back by its root. Root hashes are
 * compared as well as single values, so a difference anywhere in the trie would show.
 */
#include "eth/state/statedb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "eth/common/hex.hpp"

namespace eth::state {
namespace {

Address addr(uint8_t b) {
  Address a;
  a[0] = 0xaa;
  a[19] = b;
  return a;
}

TEST(StateDB, SnapshotsUndoEveryKindOfChange) {
  db::MemoryDB store;
  auto st = *StateDB::open(&store);
  const Address a = addr(1), b = addr(2);
  st.setBalance(a, 100);
  st.setNonce(a, 5);
  st.setState(a, 1, 11);
  // This also finalises, so the values above become the committed ones and the journal is empty,
  // which makes snap 0.
  Hash before = st.intermediateRoot(true);

  int snap = st.snapshot();
  st.addBalance(a, 50);
  st.setNonce(a, 6);
  st.setState(a, 1, 12);
  st.setState(a, 2, 22);
  st.setCode(a, Bytes{0x60, 0x00});
  st.addBalance(b, 7);  // creates b
  st.addRefund(100);
  st.addLog(LogEntry{a, {}, Bytes{1}});
  st.suicide(a);
  EXPECT_TRUE(st.hasSuicided(a));
  EXPECT_TRUE(st.getBalance(a).isZero());
  // Slot 1 holds 12 in dirty by now, while the committed value is still 11.
  EXPECT_EQ(st.getCommittedState(a, 1), uint256(11));  // the transaction's original value
  st.revertToSnapshot(snap);

  EXPECT_EQ(st.getBalance(a), uint256(100));
  EXPECT_EQ(st.getNonce(a), 5u);
  EXPECT_EQ(st.getState(a, 1), uint256(11));
  EXPECT_TRUE(st.getState(a, 2).isZero());
  EXPECT_EQ(st.getCodeSize(a), 0u);
  EXPECT_FALSE(st.exist(b));
  EXPECT_EQ(st.getRefund(), 0u);
  EXPECT_TRUE(st.logs().empty());
  EXPECT_FALSE(st.hasSuicided(a));
  // The records that made a and b dirty are all undone, so their counts fell to zero and this call
  // has no account to rewrite.
  EXPECT_EQ(st.intermediateRoot(true), before);
}

TEST(StateDB, FinaliseRemovesSuicidedAndTouchedEmptyAccounts) {
  db::MemoryDB store;
  auto st = *StateDB::open(&store);
  const Address keep = addr(1), dead = addr(2), touched = addr(3);
  st.setBalance(keep, 1);
  st.setBalance(dead, 5);
  st.setState(dead, 1, 1);
  st.intermediateRoot(true);
  st.suicide(dead);
  st.addBalance(touched, 0);  // touching creates an empty account
  EXPECT_TRUE(st.exist(touched));
  // Without the empty-account rules the touched account stays.
  StateDB old = st.copy();
  // The copy took over the dirty addresses, so its own finalise() sees the touched account as
  // well.
  old.finalise(false);
  EXPECT_TRUE(old.exist(touched));
  st.finalise(true);
  // Only finalise() has run, so the trie still has this account and the deleted flag alone hides
  // it.
  EXPECT_FALSE(st.exist(dead));
  EXPECT_FALSE(st.exist(touched));
  EXPECT_TRUE(st.exist(keep));
  // A recreated account starts with empty storage.
  st.setBalance(dead, 1);
  // The new object starts from the empty storage root, so the old slot 1 is out of its reach.
  EXPECT_TRUE(st.getState(dead, 1).isZero());
}

TEST(StateDB, CommittedStateReopensFromStore) {
  db::MemoryDB store;
  auto st = *StateDB::open(&store);
  const Address a = addr(1);
  st.setBalance(a, uint256::max());
  st.setCode(a, Bytes{0x60, 0x01, 0x00});
  for (uint64_t k = 0; k < 40; ++k) st.setState(a, k, k * k);
  // Slot 0 already reads zero, as the loop wrote 0 * 0, so setState returns without recording
  // anything.
  st.setState(a, 0, 0);  // zero values are not stored
  auto root = st.commit(true);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_NE(*root, trie::kEmptyRoot);

  auto again = StateDB::open(&store, *root);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->getBalance(a), uint256::max());
  EXPECT_EQ(again->getCode(a), (Bytes{0x60, 0x01, 0x00}));
  EXPECT_EQ(again->getState(a, 39), uint256(39 * 39));
  EXPECT_TRUE(again->getState(a, 0).isZero());
  EXPECT_EQ(again->intermediateRoot(true), *root);
  EXPECT_FALSE(again->error());

  // A state whose nodes are gone reports the failure instead of reading zeros as real values.
  db::MemoryDB emptyStore;
  auto missing = StateDB::open(&emptyStore, *root);
  // open() loads the root node at once, so the failure shows here and not at the first read.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing trie node"));
}

// The same state committed to LevelDB on disk reads back after the store is closed and opened again.
TEST(StateDB, SurvivesReopeningALevelDBStore) {
  // The process id keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vyn-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const Address a = addr(1), b = addr(2);
  Hash root;
  {
    // The inner scope closes the store before it is opened again below; LevelDB lets only one
    // opener hold a database at a time.
    auto store = *db::LevelDB::open(dir.string());
    auto st = *StateDB::open(store.get());
    st.setBalance(a, 5);
    st.setCode(b, Bytes(100, 0x5b));
    for (uint64_t k = 1; k <= 20; ++k) st.setState(b, k, k);
    root = *st.commit(true);
    // A second block on top: one slot cleared, one account removed.
    st.setState(b, 1, 0);
    st.suicide(a);
    root = *st.commit(true);
  }
  auto store = *db::LevelDB::open(dir.string());
  auto st = StateDB::open(store.get(), root);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(st->exist(a));
  EXPECT_EQ(st->getCode(b), Bytes(100, 0x5b));
  EXPECT_TRUE(st->getState(b, 1).isZero());
  EXPECT_EQ(st->getState(b, 20), uint256(20));
  EXPECT_EQ(st->intermediateRoot(true), root);
  // Closes the database before its files are removed.
  store.reset();
  std::filesystem::remove_all(dir);
}

TEST(StateDB, AccountEncodingRoundTrip) {
  // A balance of 2^100 does not fit in 64 bits, so the round trip covers a wide value.
  Account acc{7, uint256(1) << 100, trie::kEmptyRoot, kEmptyCodeHash};
  auto back = decodeAccount(encodeAccount(acc));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nonce, 7u);
  EXPECT_EQ(back->balance, acc.balance);
  // 0xc0 is an empty RLP list, so there is no nonce to read.
  EXPECT_FALSE(decodeAccount(Bytes{0xc0}));
  EXPECT_EQ(kEmptyCodeHash.hex(), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

}  // namespace
}  // namespace eth::state
