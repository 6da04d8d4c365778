/*
 * Turns an authority into encoded token text for one piece of content: the authority builds the
 * token over the space, library and content IDs, and the token then encodes itself. Nothing is
 * cached, so each call asks for a new token with its own issue time.
 */
#include "src/fabric/bearer.hpp"

#include "eth/crypto/secp256k1.hpp"
#include "src/utc/utc.hpp"

namespace vyn::fabric {
namespace {

std::string subjectOf(const auth::SecpAuthorizer& authority) {
  return eth::PubkeyToAddress(authority.GetPublicKey()).hex();
}

// The current time in whole seconds, in milliseconds.
std::int64_t issuedAtMillis() { return utc::Now().Unix() * 1000; }

}  // namespace

errors::Result<std::string> CreateBearerToken(const auth::SecpAuthorizer& authority, std::string_view grant,
                                              const format::id::ID& space, const format::id::ID& lib,
                                              const format::id::ID& qid) {
  // The issue time has no part below a second: at 1700000000.987 s it is 1700000000000.
  auto t = authority.AuthorizeDirect(space, lib, qid, subjectOf(authority), grant, issuedAtMillis(), nullptr);
  if (!t) return std::unexpected(t.error());
  return (*t)->Encode();
}

errors::Result<std::string> CreateBearerPlainToken(const auth::SecpAuthorizer& authority, const format::id::ID& space,
                                                   const format::id::ID& lib, const format::id::ID& qid) {
  auto t = authority.AuthorizePlainToken(space, lib, qid, subjectOf(authority), issuedAtMillis(), nullptr);
  if (!t) return std::unexpected(t.error());
  return (*t)->Encode();
}

}  // namespace vyn::fabric
