// Enode URLs (admin_addPeer, static and trusted node lists): what parses prints back to a URL that parses to
// the same node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eth/p2p/enode/enode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto node = eth::p2p::enode::parseV4(url);
  (void)eth::p2p::enode::isIPAddress(std::string(url));
  if (!node) return 0;
  auto again = eth::p2p::enode::parseV4(node->url());
  if (!again || !(*again == *node)) std::abort();
  (void)node->id();
  return 0;
}
