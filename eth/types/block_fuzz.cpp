// Block, header, body and receipt decoding (the forms peers send and the database keeps): the first byte picks
// the reader, the rest is its input. Readers are strict, so what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "eth/rlp/rlp.hpp"
#include "eth/types/block.hpp"

namespace {

void same(const eth::Bytes& encoded, eth::BytesView in) {
  if (encoded != eth::Bytes(in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  eth::BytesView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto h = eth::Header::decode(in)) {
        same(h->encode(), in);
        (void)h->hash();
      }
      break;
    case 1:
      if (auto b = eth::Body::decode(in)) same(b->encode(), in);
      break;
    case 2:
      if (auto b = eth::Block::decode(in)) {
        same(b->encode(), in);
        (void)b->hash();
        (void)eth::unclesHash(b->uncles);
      }
      break;
    case 3:
      if (auto r = eth::Receipt::decode(in)) same(r->encode(), in);
      break;
    case 4: {
      if (auto r = eth::Receipt::decodeStorage(in)) {
        same(r->encodeForStorage(), in);
        (void)eth::createBloom({*r});
      }
      // The same bytes as a block's stored receipts: walking their logs in place agrees with decoding each.
      std::vector<std::pair<size_t, eth::Log>> walked;
      auto n = eth::walkStoredLogs(in, [&](size_t receipt, const eth::StoredLog& l) {
        walked.emplace_back(receipt, eth::Log{l.address, l.topics, eth::Bytes(l.data.begin(), l.data.end())});
        return true;
      });
      std::vector<std::pair<size_t, eth::Log>> decoded;
      size_t receipts = 0;
      bool decodes = false;
      if (auto list = eth::rlp::ListReader::open(in)) {
        decodes = true;
        for (; decodes && !list->done(); ++receipts) {
          auto item = list->next();
          auto r = item ? eth::Receipt::decodeStorage(item->raw) : eth::Result<eth::Receipt>();
          if (!item || !r) decodes = false;
          else
            for (auto& l : r->logs) decoded.emplace_back(receipts, l);
        }
      }
      if (bool(n) != decodes || (n && (*n != receipts || walked != decoded))) std::abort();
      break;
    }
  }
  return 0;
}
