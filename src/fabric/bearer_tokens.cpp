/*
 * Makes two kinds of token text, one with a grant and one without, from the same ingredients: the
 * three IDs, the authority's own address and the time of the call. The functions keep no state and
 * pass an error of the authority on unchanged.
 */
#include "src/fabric/bearer_tokens.hpp"

#include "eth/crypto/secp256k1.hpp"
#include "src/utc/utc.hpp"

namespace vyn::fabric {

namespace {

std::string subjectOf(const auth::SecpAuthorizer& ta) { return eth::PubkeyToAddress(ta.GetPublicKey()).hex(); }

// Now in whole seconds, as milliseconds since the Unix epoch.
int64_t issuedAt() { return utc::Now().Unix() * 1000; }

}  // namespace

errors::Result<std::string> CreateBearerToken(const auth::SecpAuthorizer& ta, std::string_view grant,
                                              const format::id::ID& sid, const format::id::ID& lid,
                                              const format::id::ID& qid) {
  auto t = ta.AuthorizeDirect(sid, lid, qid, subjectOf(ta), grant, issuedAt(), nullptr);
  // This check has to precede the double dereference below, which goes through the result and then
  // through the token pointer it holds.
  if (!t) return std::unexpected(t.error());
  return (*t)->Encode();
}

errors::Result<std::string> CreateBearerPlainToken(const auth::SecpAuthorizer& ta, const format::id::ID& sid,
                                                   const format::id::ID& lid, const format::id::ID& qid) {
  auto t = ta.AuthorizePlainToken(sid, lid, qid, subjectOf(ta), issuedAt(), nullptr);
  if (!t) return std::unexpected(t.error());
  return (*t)->Encode();
}

}  // namespace vyn::fabric
