// Block, header, body and receipt decoding (the forms peers send and the database keeps): the first byte picks
// the reader, the rest is its input. Readers are strict, so what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    case 4:
      if (auto r = eth::Receipt::decodeStorage(in)) {
        same(r->encodeForStorage(), in);
        (void)eth::createBloom({*r});
      }
      break;
  }
  return 0;
}
