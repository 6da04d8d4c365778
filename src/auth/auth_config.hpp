#pragma once
// Settings of the KMS authority: the accepted distance of a signed request's timestamp from the node's
// clock, and the lifetime of the state-channel tokens it signs. Filled once at start, then only read.
#include <cstdint>

namespace vyn::auth {

struct AuthConfig {
  std::int64_t TokenRequestAllot = 0;  // seconds ("token_request_allot")
  std::int64_t TokenExpiration = 0;    // seconds ("token_expiration")

  // Writes the construction defaults: 60 and 86400 seconds.
  AuthConfig& InitDefaults() {
    TokenRequestAllot = 60;
    TokenExpiration = 86400;
    return *this;
  }

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

}  // namespace vyn::auth
