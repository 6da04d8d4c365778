#pragma once
// The deployed code of the access-group contracts this deployment knows (the current group and the dated
// 20190331 one), taken from their creation code.
#include <optional>

#include "eth/common/bytes.hpp"

namespace vyn::server::oauth_binding {

// The runtime code that a Solidity creation code returns: the init code ends with
//   PUSHn <length> DUP1 PUSHn <offset> PUSH1 0 CODECOPY PUSH1 0 RETURN
// and copies the code's tail [offset, offset + length), which must reach the end of the creation code (no
// constructor arguments). None when the creation code has no such form.
std::optional<eth::BytesView> RuntimeOfCreation(eth::BytesView creation);

// Whether code is exactly the deployed code of a known access group.
bool IsKnownGroupCode(eth::BytesView code);

}  // namespace vyn::server::oauth_binding
