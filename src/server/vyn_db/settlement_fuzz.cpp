// The settlement journal's record reader, fed a record's key and value as the database hands them over. A record
// it takes is written again to the same key and value bytes, holds only keys of pending charges and nothing the
// value did not hold; and a journal entry made from the input, written and read back, is the same entry.
//
// Input: byte 0 picks the key: odd, "CHTX" and the next 32 bytes; even, the next (byte 0 / 2) % 48 bytes as
// they are. The rest is the value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "src/server/vyn_db/channel_db.hpp"

namespace {

namespace db = vyn::server::vyn_db;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "settlement_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

bool pendingKey(const eth::Bytes& k) {
  return (k.size() == db::ChannelKeyLength || k.size() == db::LegacyChannelKeyLength) &&
         std::equal(db::channelPrefix.begin(), db::channelPrefix.end(), k.begin());
}

// An entry the writer may be given, made from the input: the value's bytes cut into a transaction and keys.
db::Settlement entryOf(eth::BytesView in) {
  db::Settlement s;
  std::copy_n(in.begin(), std::min<size_t>(in.size(), 32), s.txHash.begin());
  std::copy_n(in.begin(), std::min<size_t>(in.size(), 20), s.space.begin());
  const size_t txLen = in.empty() ? 0 : in[0] % (in.size() + 1);
  s.rawTx.assign(in.begin(), in.begin() + txLen);
  in = in.subspan(txLen);
  while (!in.empty()) {
    const size_t len = (in[0] & 1) ? db::LegacyChannelKeyLength : db::ChannelKeyLength;
    eth::Bytes k(db::channelPrefix.begin(), db::channelPrefix.end());
    const size_t take = std::min(len - k.size(), in.size());
    k.insert(k.end(), in.begin(), in.begin() + take);
    k.resize(len);
    s.keys.push_back(std::move(k));
    in = in.subspan(take);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  eth::BytesView rest(data + 1, size - 1);
  eth::Bytes key;
  if (data[0] & 1) {
    key.assign(db::channelSentPrefix.begin(), db::channelSentPrefix.end());
    const size_t n = std::min<size_t>(32, rest.size());
    key.insert(key.end(), rest.begin(), rest.begin() + n);
    rest = rest.subspan(n);
  } else {
    const size_t n = std::min<size_t>((data[0] / 2) % 48, rest.size());
    key.assign(rest.begin(), rest.begin() + n);
    rest = rest.subspan(n);
  }

  if (auto s = db::ChannelDB::decodeSettlement(key, rest)) {
    check(db::ChannelDB::settlementKey(s->txHash) == key);
    check(db::ChannelDB::encodeSettlement(*s) == eth::Bytes(rest.begin(), rest.end()));
    check(s->rawTx.size() + s->keys.size() * db::LegacyChannelKeyLength <= rest.size());
    check(std::all_of(s->keys.begin(), s->keys.end(), pendingKey));
  }

  const db::Settlement made = entryOf(rest);
  const eth::Bytes written = db::ChannelDB::encodeSettlement(made);
  auto back = db::ChannelDB::decodeSettlement(db::ChannelDB::settlementKey(made.txHash), written);
  check(back.has_value());
  check(back->txHash == made.txHash && back->rawTx == made.rawTx && back->keys == made.keys && back->space == made.space);
  return 0;
}
