#pragma once
// Bearer tokens that a node's KMS authority issues for its own reads from content nodes: the subject is the
// authority's own address, the issue time the current second.
#include <string>
#include <string_view>

#include "src/auth/authorizer.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::fabric {

// A state-channel token with the grant ("read-crypt" for crypt items, "read" for parts), encoded.
errors::Result<std::string> CreateBearerToken(const auth::SecpAuthorizer& authority, std::string_view grant,
                                              const format::id::ID& space, const format::id::ID& lib,
                                              const format::id::ID& qid);

// A plain token (metadata reads), encoded.
errors::Result<std::string> CreateBearerPlainToken(const auth::SecpAuthorizer& authority, const format::id::ID& space,
                                                   const format::id::ID& lib, const format::id::ID& qid);

}  // namespace vyn::fabric
