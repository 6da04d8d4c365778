// Bearer texts as a content node receives them. One that reads is verified (an answer either way), and
// written out again it reads back as the same token (an anonymous one is written without a signature).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/client/auth/eth_auth_token.hpp"

namespace auth = vyn::client::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = auth::ParseBearer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  const bool verified = !t->Verify();
  auto text = t->ToBearer();
  if (!text) return 0;
  auto again = auth::ParseBearer(*text);
  if (!again || again->QSpaceID.String() != t->QSpaceID.String() || again->QLibID.String() != t->QLibID.String() ||
      again->EthAddr != t->EthAddr || again->EthTxID != t->EthTxID || again->QPHash != t->QPHash ||
      again->AFGHPublicKey != t->AFGHPublicKey || (!t->EthAddr.empty() && again->Signature != t->Signature))
    std::abort();
  if (!t->EthAddr.empty() && verified != !again->Verify()) std::abort();
  return 0;
}
