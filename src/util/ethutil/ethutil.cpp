/*
 * Turns IDs and hexadecimal texts into chain addresses through eth::BytesToAddress, so short and
 * long inputs are placed alike on every route.
 */
#include "src/util/ethutil/ethutil.hpp"

#include <string>

#include "eth/common/hex.hpp"

namespace vyn::util::ethutil {

eth::Address IDToAddress(const format::id::ID& id) { return eth::BytesToAddress(id.Bytes()); }

format::id::ID AddressToID(const eth::Address& addr, format::id::Code code) {
  return format::id::NewID(code, addr.view());
}

errors::Result<eth::Address> IDStringToAddress(std::string_view idString) {
  auto id = format::id::Parse(idString);
  if (!id) return std::unexpected(id.error());
  return IDToAddress(*id);
}

errors::Result<eth::Address> HexToAddress(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::string digits;
  // "0xabc" becomes "0abc". The error below carries these digits, without the prefix and with the
  // added zero, not the caller's text.
  if (s.size() % 2 == 1) digits = "0";
  digits += s;
  auto b = eth::fromHex(digits);
  if (!b)
    return std::unexpected(errors::E("HexToAddress", errors::K::Invalid, errors::Str(b.error()), "value", digits));
  return eth::BytesToAddress(*b);
}

}  // namespace vyn::util::ethutil
