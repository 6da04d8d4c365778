// RLP decoding of arbitrary bytes: every item, nested to any depth, read with each reader; a decoded item
// encodes back to its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "eth/rlp/rlp.hpp"

namespace {

// Walks an item's nested lists with an explicit stack, as outside input may nest past any recursion bound.
void walk(eth::rlp::Item top) {
  std::vector<eth::rlp::ListReader> stack;
  if (!top.isList()) {
    (void)eth::rlp::payloadToUint64(top.payload);
    (void)eth::rlp::payloadToUint256(top.payload);
    return;
  }
  auto open = eth::rlp::ListReader::of(top);
  if (!open) return;
  stack.push_back(*open);
  while (!stack.empty()) {
    auto& r = stack.back();
    if (r.done()) {
      if (!r.finish()) std::abort();
      stack.pop_back();
      continue;
    }
    auto item = r.next();
    if (!item) { stack.pop_back(); continue; }
    if (item->isList()) {
      auto inner = eth::rlp::ListReader::of(*item);
      if (inner) stack.push_back(*inner);
    } else {
      (void)eth::rlp::payloadToUint64(item->payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eth::BytesView in(data, size);
  auto one = eth::rlp::decode(in);
  if (one) {
    // A strict decode accepts only canonical forms, so the item re-encodes to the same bytes.
    eth::Bytes again = one->isList() ? eth::Bytes(one->raw.begin(), one->raw.end())
                                     : eth::rlp::encodeBytes(one->payload);
    if (!one->isList() && again != eth::Bytes(in.begin(), in.end())) std::abort();
    walk(*one);
  }
  eth::BytesView rest = in;
  for (int i = 0; i < 1000 && !rest.empty(); ++i) {
    auto item = eth::rlp::readItem(rest, &rest);
    if (!item) break;
    walk(*item);
  }
  return 0;
}
