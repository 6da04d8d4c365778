// The settlement journal's record reader, fed a record's key and value as the database hands them over. A record
// it takes is written again to the same key and value bytes, holds only keys of pending charges and nothing the
// value did not hold; and a journal entry made from the input, written and read back, is the same entry.
// Every field with a length of its own has exactly that length in a record the reader takes (the key: "CHTX"
// and 32 bytes; each charge key: "CHAN" and 48 or 68 bytes; the space: 20 bytes), and a record of that shape
// whose fields have their lengths is taken: so a length one short of or past a field's is refused, and the
// length itself is taken.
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

#include "eth/rlp/rlp.hpp"
#include "src/server/vyn_db/channel_db.hpp"

namespace {

namespace db = vyn::server::vyn_db;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "settlement_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

// A charge's key is "CHAN" and 68 bytes, or 48 in the older form: the lengths as the journal's records have
// them, written here rather than taken from the reader.
bool pendingKey(const eth::Bytes& k) {
  return (k.size() == 72 || k.size() == 52) &&
         std::equal(db::channelPrefix.begin(), db::channelPrefix.end(), k.begin());
}

// The shape of a record as its bytes plainly say: the key, and the value a list of the raw transaction, a list
// of charge keys and the space, each field of its length.
bool wellFormed(eth::BytesView key, eth::BytesView value) {
  if (key.size() != db::channelSentPrefix.size() + 32 ||
      !std::equal(db::channelSentPrefix.begin(), db::channelSentPrefix.end(), key.begin()))
    return false;
  auto r = eth::rlp::ListReader::open(value);
  if (!r || !r->bytes()) return false;
  auto keys = r->list();
  if (!keys) return false;
  while (!keys->done()) {
    auto k = keys->bytes();
    if (!k || !pendingKey(eth::Bytes(k->begin(), k->end()))) return false;
  }
  auto space = r->bytes();
  return space && space->size() == 20 && r->finish();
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

  auto s = db::ChannelDB::decodeSettlement(key, rest);
  check(s.has_value() == wellFormed(key, rest));
  if (s) {
    check(key.size() == db::channelSentPrefix.size() + 32);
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
