#pragma once
// Verification of OpenID Connect ID tokens against their provider.
//
// The provider's keys are found through discovery: the document at the issuer URL (without a trailing "/")
// followed by "/.well-known/openid-configuration" must name the same issuer and a "jwks_uri", whose key set
// holds the signing keys. A token is accepted when:
//   - its header names the algorithm RS256 (every other one, ES256 included, is refused) and a key id
//     ("kid") that the key set holds as an RSA key (and, when the key says so, with the same algorithm and
//     the use "sig");
//   - the signature over header and payload is valid for that key;
//   - "iss" is the configured issuer; "aud" is (or, as a list, holds) the configured audience;
//   - "nonce" equals the nonce the caller expects, when the caller expects one;
//   - "iat" and "exp" are numbers of seconds with iat <= now + leeway and exp >= now - leeway; "nbf", when
//     present, is a number of seconds with nbf <= now + leeway.
// The issuer is compared before anything is fetched, so a token cannot make the node fetch from a URL it
// names.
//
// Key sets are cached per issuer and fetched again when older than keysMaxAge, or when a token names a key
// id the cached set lacks (at most once per refetchInterval per issuer, so tokens with made-up key ids do
// not turn into a stream of fetches). One fetch per issuer at a time; verifications never wait for a fetch
// of another issuer. A fetch is work of the unit of the verification that makes it (eth::UnitScope: its
// abort or deadline ends the fetch at once); a verification that needs a fetch another one runs waits for it
// only as long as its own unit lasts (fetchWait outside a unit), and a fetch that its unit cut short counts as
// none (the next verification fetches). Safe for use by any number of tasks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"
#include "src/oauth/claims.hpp"

namespace vyn::oauth {

struct VerifyConfig {
  std::string issuer;
  std::string audience;
  std::optional<std::string> nonce;  // none: the caller expects no particular nonce and none is compared
  std::chrono::seconds leeway{120};
};

// GET of a URL: the body of a 200 reply, else an error.
using Fetcher = std::function<errors::Result<std::string>(const std::string& url)>;

// Plain HTTP(S) GET through the process's HTTP client: the whole request bounded by timeout, bodies above maxBytes refused,
// at most 3 redirects (to http or https only).
Fetcher HttpFetcher(std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t maxBytes = 1 << 20);

class IDTokenVerifier {
 public:
  struct Options {
    Fetcher fetch;                              // none: HttpFetcher()
    std::function<int64_t()> nowSeconds;        // none: the system clock
    std::chrono::seconds keysMaxAge{3600};
    std::chrono::seconds refetchInterval{30};
    // The longest a verification outside a unit waits for another one's fetch of the same issuer.
    std::chrono::milliseconds fetchWait{30000};
  };
  IDTokenVerifier();
  explicit IDTokenVerifier(Options opts);
  ~IDTokenVerifier();
  IDTokenVerifier(const IDTokenVerifier&) = delete;
  IDTokenVerifier& operator=(const IDTokenVerifier&) = delete;

  // The verified claims, or the reason for the refusal (a text for people).
  errors::Result<Claims> Verify(std::string_view token, const VerifyConfig& cfg) const;

  // How many discovery documents and key sets were fetched (for tests and metrics).
  uint64_t Fetches() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::oauth
