// Base58, Base64 (all four forms) and varint decoding of arbitrary text: what decodes encodes back to the
// same text (Base64 after the skipped line breaks are taken out), and what is encoded decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/util/encoding/encoding.hpp"

namespace enc = vyn::util::encoding;

namespace {

// Base58 decoding is quadratic in the length; its callers bound the text long before this.
constexpr size_t kMaxBase58 = 4096;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  enc::BytesView bytes(data, size);

  if (size <= kMaxBase58) {
    if (auto b = enc::Base58Decode(text)) check(enc::Base58Encode(*b) == text);
    auto again = enc::Base58Decode(enc::Base58Encode(bytes));
    check(again && *again == enc::Bytes(bytes.begin(), bytes.end()));
  }

  std::string noBreaks;
  for (char c : text)
    if (c != '\n' && c != '\r') noBreaks += c;
  for (auto f : {enc::kBase64Std, enc::kBase64URL, enc::kBase64RawStd, enc::kBase64RawURL}) {
    if (auto b = enc::Base64Decode(text, f)) check(enc::Base64Encode(*b, f) == noBreaks);
    auto again = enc::Base64Decode(enc::Base64Encode(bytes, f), f);
    check(again && *again == enc::Bytes(bytes.begin(), bytes.end()));
  }

  if (auto v = enc::ReadUvarint(bytes)) {
    check(v->length >= 1 && v->length <= enc::kMaxVarintLen64 && v->length <= size);
    // A varint with trailing zero groups reads the same value but encodes shorter.
    check(enc::LenUvarint(v->value) <= v->length);
    auto e = enc::EncodeUvarint(v->value);
    auto back = enc::ReadUvarint(e);
    check(back && back->value == v->value && back->length == e.size());
  }
  return 0;
}
