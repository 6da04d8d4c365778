/*
 * Converts identifiers and address texts to addresses, and probes deployed code for a method by
 * searching its bytes.
 */
#include "src/server/trans/chain_util.hpp"

#include <algorithm>

#include "eth/common/hex.hpp"

namespace vyn::server::trans::chainutil {

errors::Result<eth::Address> IdToAddress(const format::id::ID& id) {
  if (id.Bytes().size() != 20) return std::unexpected(errors::Str("invalid address ID: " + id.String()));
  return eth::BytesToAddress(id.Bytes());
}

errors::Result<eth::Address> UnkStringToAddress(std::string_view s) {
  // An identifier that parses but is not 20 bytes long fails here; it is not retried as
  // hexadecimal.
  if (auto id = format::id::Parse(s)) return IdToAddress(*id);
  if (eth::IsHexAddress(s)) return eth::HexToAddress(s);
  return std::unexpected(errors::Str("string value does not convert to an address: " + std::string(s)));
}

errors::Result<bool> DeployedContractHasMethod(ChainClient& ec, const eth::Address& contract,
                                               std::string_view selector) {
  auto code = ec.codeAt(contract, std::nullopt);
  if (!code) return std::unexpected(errors::Str(code.error().message));
  auto sel = eth::fromHex(selector);
  if (!sel || sel->size() != 4) return std::unexpected(errors::Str("invalid method selector: " + std::string(selector)));
  // Selector "01020304" gives the bytes 63 01 02 03 04, which may match at any offset. An address
  // with empty code yields false, not an error.
  const uint8_t pattern[5] = {0x63, (*sel)[0], (*sel)[1], (*sel)[2], (*sel)[3]};
  return std::search(code->begin(), code->end(), std::begin(pattern), std::end(pattern)) != code->end();
}

}  // namespace vyn::server::trans::chainutil
