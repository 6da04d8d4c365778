#pragma once
// The port-mapping setting: which mechanism makes this node reachable from outside. Only the setting is
// understood here; the external address of "extip" is what the node announces. UPnP and NAT-PMP would need
// a gateway on the network: their requests are not made.
#include <string>
#include <string_view>

#include "eth/common/error.hpp"

namespace eth::p2p::nat {

enum class Kind { None, Any, UPnP, PMP, ExtIP };

struct Nat {
  Kind kind = Kind::None;
  std::string ip;  // ExtIP: the address; PMP: the gateway when given
  std::string describe() const;
};

// "" / "none" / "off" -> None; "any" / "auto" / "on" -> Any; "upnp"; "pmp" / "natpmp" / "nat-pmp" with an
// optional ":gateway"; "extip:IP" / "ip:IP". Case of the mechanism does not matter. Errors: "unknown mechanism
// \"<m>\"", "missing IP address", "invalid IP address".
Result<Nat> parse(std::string_view spec);

}  // namespace eth::p2p::nat
