/*
 * Parses the port-mapping setting by splitting it at the first colon into a mechanism and an
 * optional address, and turns the result back into a display name.
 */
#include "eth/p2p/enode/nat.hpp"

#include <algorithm>
#include <cctype>

#include "eth/p2p/enode/enode.hpp"

namespace eth::p2p::nat {

std::string Nat::describe() const {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::Any: return "any";
    case Kind::UPnP: return "UPNP";
    case Kind::PMP: return ip.empty() ? "NAT-PMP" : "NAT-PMP(" + ip + ")";
    case Kind::ExtIP: return "ExtIP(" + ip + ")";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "";
}

Result<Nat> parse(std::string_view spec) {
  std::string_view mech = spec, arg;
  bool hasArg = false;
  if (size_t c = spec.find(':'); c != std::string_view::npos) {
    mech = spec.substr(0, c);
    arg = spec.substr(c + 1);
    hasArg = true;
  }
  std::string m(mech);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::tolower(ch); });
  Nat out;
  std::string ip(arg);
  // The address is checked before the mechanism, so "foo:bar" reports the address, and "pmp:"
  // fails because its address is present but empty.
  if (hasArg && !enode::isIPAddress(ip)) return fail("invalid IP address");
  if (m == "" || m == "none" || m == "off") {
    out.kind = Kind::None;
  } else if (m == "any" || m == "auto" || m == "on") {
    out.kind = Kind::Any;
  } else if (m == "extip" || m == "ip") {
    if (!hasArg) return fail("missing IP address");
    out.kind = Kind::ExtIP;
    out.ip = ip;
  } else if (m == "upnp") {
    out.kind = Kind::UPnP;
  } else if (m == "pmp" || m == "natpmp" || m == "nat-pmp") {
    out.kind = Kind::PMP;
    out.ip = ip;
  } else {
    // The message quotes the mechanism as typed, not the lower-case copy.
    return fail("unknown mechanism \"" + std::string(mech) + "\"");
  }
  return out;
}

}  // namespace eth::p2p::nat
