// The hexadecimal and decimal text readers: strict hex, the JSON-RPC quantity and data forms, storage slots,
// addresses and hashes (strict and lenient), 256-bit and arbitrary-size integers, and the JSON nesting count.
// What a strict reader accepts prints back to the same text (up to letter case where the reader ignores it).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/bigint.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/hexutil.hpp"
#include "eth/common/nesting.hpp"
#include "eth/common/storage_slot.hpp"
#include "eth/common/uint256.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string low = lower(s);

  if (auto b = eth::fromHex(s)) check(eth::toHex(*b) == low);
  if (auto b = eth::fromHex0x(s)) {
    const bool prefixed = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    check(eth::toHex(*b) == (prefixed ? low.substr(2) : low));
  }

  if (auto v = eth::hexutil::decodeUint64(s)) check(eth::hexutil::encodeUint64(*v) == "0x" + low.substr(2));
  if (auto v = eth::hexutil::decodeUint256(s)) check(eth::hexutil::encodeUint256(*v) == "0x" + low.substr(2));
  if (auto v = eth::hexutil::decodeBig(s)) check(eth::hexutil::encodeBig(*v) == "0x" + low.substr(2));
  if (auto b = eth::hexutil::decodeData(s)) check(eth::hexutil::encodeData(*b) == "0x" + low.substr(2));
  // A storage slot: "0x" and at most 64 hex digits, whatever their number, read right-aligned; nothing else.
  {
    const bool prefixed = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const bool digits = prefixed && s.size() - 2 <= 64 &&
                        std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    auto slot = eth::parseStorageSlot(s);
    check(bool(slot) == digits);
    if (slot) check(slot->hex() == "0x" + std::string(64 - (s.size() - 2), '0') + low.substr(2));
  }

  if (auto a = eth::parseAddress(s)) {
    check(eth::IsHexAddress(s));
    check(eth::HexToAddress(s) == *a);
    check(eth::parseAddress(eth::toChecksumHex(*a)) == a);
  }
  (void)eth::HexToAddress(s);
  if (auto h = eth::parseHash(s)) check(eth::HexToHash(s) == *h);
  (void)eth::HexToHash(s);

  if (auto v = eth::uint256::fromHex(s)) check(eth::uint256::fromHex(v->toHex()) == v);
  if (auto v = eth::uint256::fromDecimal(s)) check(eth::uint256::fromDecimal(v->toDecimal()) == v);
  // Arbitrary-size integers cost more than linear time in their length: outside text reaches them bounded.
  if (size <= 4096) {
    if (auto v = eth::BigInt::fromDecimal(s)) check(eth::BigInt::fromDecimal(v->toDecimal()) == v);
    if (auto v = eth::BigInt::fromHex(s)) check(eth::BigInt::fromHex(v->toHex()) == v);
  }

  (void)eth::jsonDepthWithin(s, 64);
  return 0;
}
