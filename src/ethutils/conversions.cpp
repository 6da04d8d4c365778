/*
 * Converts identifiers and address texts to chain addresses, trims bytes32 results to text, and
 * decides whether a failed call was the contract's doing. The text readers end in IdToAddress,
 * which holds the length check. FromChain wraps a chain error in a type that InvalidCallError can
 * later find by cast, so the code survives being wrapped as a cause.
 */
#include "src/ethutils/conversions.hpp"

#include <memory>

#include "src/ethutils/unicode.hpp"

namespace vyn::ethutils {

errors::Err FromChain(eth::Error e) { return std::make_shared<ChainError>(std::move(e)); }

errors::Result<eth::Address> IdToAddress(const format::id::ID& id) {
  auto payload = id.Bytes();
  if (id.IsNil() || payload.size() != eth::Address::kLength)
    return std::unexpected(errors::Str("invalid address ID: " + id.String()));
  return eth::BytesToAddress(payload);
}

errors::Result<eth::Address> IdStringToAddress(std::string_view idText) {
  auto id = format::id::Parse(idText);
  if (!id) return std::unexpected(id.error());
  return IdToAddress(*id);
}

errors::Result<eth::Address> UnkStringToAddress(std::string_view text) {
  // A text that parses as an identifier is settled here: with a payload of the wrong length it
  // fails and is not tried as hexadecimal.
  if (auto id = format::id::Parse(text)) return IdToAddress(*id);
  if (eth::IsHexAddress(text)) return eth::HexToAddress(text);
  return std::unexpected(errors::Str("string value does not convert to an address: " + std::string(text)));
}

std::string Bytes32ToString(const std::array<uint8_t, 32>* value) {
  if (!value) return {};
  std::string_view s(reinterpret_cast<const char*>(value->data()), value->size());
  // Start of the first kept character and end of the last one.
  size_t begin = s.size(), end = 0;
  // Steps by whole decoded characters, so a multi-byte one is never cut. "USDC v2." followed by
  // NULs gives begin 0 and end 7, hence "USDC v2"; with nothing to keep, begin stays 32 and end 0.
  for (size_t i = 0; i < s.size();) {
    auto d = unicode::decode(s, i);
    if (unicode::isLetterOrNumber(d.cp)) {
      if (begin == s.size()) begin = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

bool InvalidCallError(const errors::Err& err) {
  if (!err) return false;
  std::string text = err->Message();
  if (text.find("abi:") != std::string::npos) return true;
  if (text.find("execution reverted") == std::string::npos) return false;
  // The code sits on the chain error itself or on one down the cause chain of a record that wraps it.
  for (errors::Err e = err; e;) {
    // The first chain error met decides, even if another lies deeper.
    if (auto chain = std::dynamic_pointer_cast<ChainError>(e)) return chain->Code() == defaultErrorCode;
    auto rec = errors::asError(e);
    e = rec ? rec->Cause() : nullptr;
  }
  return false;
}

bool InvalidCallError(const eth::Error& err) {
  if (err.message.find("abi:") != std::string::npos) return true;
  return err.code == defaultErrorCode && err.message.find("execution reverted") != std::string::npos;
}

}  // namespace vyn::ethutils
