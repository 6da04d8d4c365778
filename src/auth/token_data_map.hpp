#pragma once
// The identity fields of an access-token text, as a map:
//   "Subject"   text: the token's subject, else its embedded token's (left out when both are empty)
//   "EthAddr"   text: the token's address in checksummed 0x form, else its embedded token's (left out when
//               both are the zero address)
//   "IssuedAt"  utc::UTC: the token's issue time, else (when zero and an embedded token exists) the embedded
//               token's
//   "Ctx"       map: the token's context, when it has one
// The token is decoded only; its signature is not checked (the export reads tokens that content nodes have
// already accepted).
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::auth {

errors::Result<errors::Map> DecodeTokenDataMap(std::string_view tokenText);

}  // namespace vyn::auth
