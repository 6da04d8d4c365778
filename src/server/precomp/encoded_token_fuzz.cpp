// EncodedToken (0x..fe): one attribute of a Base64 JSON token. The first byte picks the selector (or, for
// values past the three, passes the rest as the whole input); up to the first line feed comes the attribute
// name (at most 32 bytes, as the layout holds), and the rest is the token's JSON, which the target encodes
// in Base64 so that the JSON is what varies. Answers have the fixed layouts of the contract.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "src/server/precomp/precomp.hpp"
#include "src/util/encoding/encoding.hpp"

namespace precomp = vyn::server::precomp;
namespace enc = vyn::util::encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const precomp::EncodedToken contract(nullptr);
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& sel = precomp::selectors();
  const std::array<uint8_t, 4>* pick[] = {&sel.getString, &sel.getUint, &sel.getAddress};
  eth::Bytes in;
  const uint8_t mode = data[0] % 4;
  if (mode == 3) {
    in.assign(rest.begin(), rest.end());
  } else {
    in.assign(pick[mode]->begin(), pick[mode]->end());
    const size_t nl = rest.find('\n');
    std::string_view name = rest.substr(0, nl);
    std::string_view json = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (name.size() > 32) name = name.substr(0, 32);
    eth::Bytes field(32, 0);
    std::copy(name.begin(), name.end(), field.begin());
    in.insert(in.end(), field.begin(), field.end());
    const std::string b64 = enc::Base64Encode(enc::asBytes(json));
    in.insert(in.end(), b64.begin(), b64.end());
  }
  auto out = contract.Run(in);
  if (!out) return 0;
  // A text answers 3 words with its length (at most 64) in byte 31; a number, an address or a function's
  // answer one word.
  if (out->size() != 32 && (out->size() != 96 || (*out)[31] > 64)) std::abort();
  return 0;
}
