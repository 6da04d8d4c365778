#pragma once
// The address an HTTP or WebSocket endpoint listens on, given the host of its settings.
#include <optional>
#include <string>

namespace eth::rpc {

// As text ("localhost" is 127.0.0.1; "::1" and "0:0:0:0:0:0:0:1" are one); null for a host an endpoint does not
// take. Two endpoints name the same interface when these are equal, whatever their texts.
std::optional<std::string> listenAddress(const std::string& host);

}  // namespace eth::rpc
