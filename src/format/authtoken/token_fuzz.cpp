// Access token texts in every form the node reads: the prefixed Base58 forms (signed or not, JSON, CBOR or
// the custom layout, compressed or not, with embedded tokens), the legacy forms, and the claims map that the
// usage export takes from a token. The first byte picks how the rest becomes a text:
//   0  the text as given (legacy forms and whole token texts);
//   1  a prefix picked by the next three bytes, then the Base58 text of the remaining bytes as the body;
//   2  an unsigned token of a compressed format, the remaining bytes compressed as its token data.
// A token that reads is explained, validated and checked, and encodes to a text that reads back to a token
// encoding to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/format/authtoken/token.hpp"
#include "src/util/compress/compress.hpp"
#include "src/util/encoding/encoding.hpp"

namespace at = vyn::format::authtoken;
namespace enc = vyn::util::encoding;
namespace compress = vyn::util::compress;

namespace {

constexpr std::string_view kTypes[] = {"aun", "aan", "atx", "asc", "acl", "apl", "aes", "ano", "asl", "acs"};
constexpr std::string_view kSigs[] = {"_", "u", "s", "p"};
constexpr std::string_view kFormats[] = {"nk", "__", "j_", "jc", "c_", "cc", "b_"};

std::string textOf(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t mode = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 0) return std::string(rest);
  if (rest.size() < 3) return {};
  if (mode == 1) {
    std::string s;
    s += kTypes[uint8_t(rest[0]) % std::size(kTypes)];
    s += kSigs[uint8_t(rest[1]) % std::size(kSigs)];
    s += kFormats[uint8_t(rest[2]) % std::size(kFormats)];
    return s + enc::Base58Encode(enc::asBytes(rest.substr(3)));
  }
  // Types that carry no signature and no embedded token: the body is the token data alone.
  constexpr std::string_view kPlainTypes[] = {"aan", "atx", "asc", "apl", "aes", "ano", "asl"};
  std::string s(kPlainTypes[uint8_t(rest[0]) % std::size(kPlainTypes)]);
  s += "u";
  s += (rest[1] & 1) ? "cc" : "jc";
  auto packed = compress::Compress(enc::asBytes(rest.substr(2)), compress::Format::Raw);
  if (!packed) return {};
  return s + enc::Base58Encode(*packed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = textOf(data, size);
  auto tok = at::FromString(text);
  (void)at::FromStringTrusted(text, eth::Address{});
  if (!tok || !*tok) return 0;
  at::Token& t = **tok;
  (void)at::Explain(&t);
  (void)t.Validate();
  (void)t.VerifySignature();
  (void)t.VerifyTimes(std::chrono::hours(24), std::chrono::minutes(1));
  (void)t.SignerAddress();
  (void)t.GetQSpaceID();
  (void)t.GetQID();

  auto fresh = t.With(t.Format);
  auto once = fresh->Encode();
  if (!once) return 0;
  auto back = at::FromString(*once);
  if (!back || !*back) std::abort();
  auto twice = (*back)->With((*back)->Format)->Encode();
  if (!twice || *twice != *once) std::abort();
  return 0;
}
