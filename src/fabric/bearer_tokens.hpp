#pragma once
// Bearer tokens for the single reads of content nodes, issued by the node's KMS authority for the occasion:
// the subject is the authority's own address (checksummed "0x" text) and the issue time is the current
// time in whole seconds.
#include <string>
#include <string_view>

#include "src/auth/authorizer.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::fabric {

// A state-channel token with the grant ("read", "read-crypt", ...) for the content, as its text.
errors::Result<std::string> CreateBearerToken(const auth::SecpAuthorizer& ta, std::string_view grant,
                                              const format::id::ID& sid, const format::id::ID& lid,
                                              const format::id::ID& qid);
// A plain token for the content, as its text.
errors::Result<std::string> CreateBearerPlainToken(const auth::SecpAuthorizer& ta, const format::id::ID& sid,
                                                   const format::id::ID& lid, const format::id::ID& qid);

}  // namespace vyn::fabric
