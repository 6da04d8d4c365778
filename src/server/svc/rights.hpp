#pragma once
// Edit rights on content objects and access groups, asked of the chain through a given client.
#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::server::svc {

// Whether addr may edit the content object (code 4: its canEdit, called from addr) or manage the group
// (code 14: its hasManagerAccess of addr); any other kind fails with "invalid check definition - only QID
// and GID are supported right now". The contract address is the id's last 20 bytes (zero-filled on the
// left when shorter).
errors::Result<bool> EditRights(const trans::ClientPtr& ec, const format::id::ID& checkId, const eth::Address& checkAddr);

}  // namespace vyn::server::svc
