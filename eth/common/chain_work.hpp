#pragma once
// Whose work a thread is doing: the node's own chain (building a block to seal, importing a block) or a
// caller from outside (a client's call, a trace). Capacity that the chain's own work needs (the calls an
// external contract may have in flight, say) is counted apart for the two, so no outside caller can take
// what a block being built needs and make another sender's transaction fail in it.
//
// The mark (eth::ChainWork) and the question (eth::onChainWork) are the unit's (eth/common/unit.hpp).
//
// The chain's work stays the chain's when it comes back in through one of the node's own endpoints (a
// contract that calls the node's endpoint while a block is built): the request carries the process's secret
// in the kChainWorkHeader header, and the endpoint that finds it runs the request on the chain's side of its
// bounds and queues. The secret is made by the process (32 random bytes), is never logged or shown, and goes
// only to the addresses at which this process's own endpoints listen (OwnEndpoint):
//
//   { eth::ChainWork mark; eth::net::fetch(request); }   // the caller: the process's HTTP client adds the header
//   const bool chain = eth::isChainWorkSecret(req.header(eth::kChainWorkHeader)); // the endpoint
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "eth/common/unit.hpp"

namespace eth {

inline constexpr std::string_view kChainWorkHeader = "X-Chain-Work";

// Whether a header value is the process's secret (compared in constant time; any other value, an empty one
// included, is not).
bool isChainWorkSecret(std::string_view value) noexcept;

// Registers an address at which one of this process's endpoints takes requests (host an IP address as
// listened on; a wildcard address stands for the loopback address of its family too), until dropped.
class OwnEndpoint {
 public:
  OwnEndpoint(std::string host, uint16_t port);
  ~OwnEndpoint();
  OwnEndpoint(const OwnEndpoint&) = delete;
  OwnEndpoint& operator=(const OwnEndpoint&) = delete;

 private:
  std::string host_;
  uint16_t port_;
};

// The header line that carries the secret ("X-Chain-Work: ..."), for a request to url when url names one of
// this process's own endpoints (scheme http, an IP address and a port registered with OwnEndpoint); none
// for any other url, a host name included (it might resolve elsewhere).
std::optional<std::string> chainWorkHeaderFor(std::string_view url);

// A client's unit that calls one of this process's own endpoints (an outside call of a contract) marks the call
// as nested in it, one level deeper than the unit: the secret and the depth ("X-Nested-Call: <secret>/2"), to
// the same addresses alone. The endpoint's unit then knows its depth (CallGuard::nested), by which the places of
// outside calls serve the calls that others wait on first.
inline constexpr std::string_view kNestedCallHeader = "X-Nested-Call";
inline constexpr uint8_t kMaxNestedDepth = 64;
// The header line for a request to url from the calling thread's unit (none outside a client's unit, on the
// chain's work, or for a url that is not the process's own).
std::optional<std::string> nestedCallHeaderFor(std::string_view url);
// The depth a header value carries: 0 unless it is the process's secret and a depth of 1 to kMaxNestedDepth.
uint8_t nestedCallDepth(std::string_view value) noexcept;

}  // namespace eth
