#pragma once
// A fake OpenID Connect provider on a loopback port: the discovery document and the key set (JWKS) over
// HTTP, and ID tokens minted by the test with the provider's keys. Start one by hand with vyn-fake-oidc.
//
//   GET /.well-known/openid-configuration   {"issuer": <Issuer()>, "jwks_uri": <Issuer()>/jwks, ...}
//   GET /jwks                               {"keys": [...]} with the published keys
//
// The provider starts with two published keys: "rsa-1" (RSA 2048, RS256) and "ec-1" (P-256, ES256).
// Tests add, withdraw or keep unpublished keys to play rotation and forged tokens, and can make the
// discovery document name another issuer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vyn::tests::fakes {

class OidcProvider {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
  };
  explicit OidcProvider(Options opts);
  OidcProvider() : OidcProvider(Options{}) {}
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  // Starts listening; the error text when the port cannot be bound.
  std::string Start();
  void Stop();
  // "http://127.0.0.1:<port>"
  std::string Issuer() const;

  // A new RSA 2048 or P-256 key under the key id; published unless told otherwise.
  void AddRsaKey(const std::string& kid, bool publish = true);
  void AddEcKey(const std::string& kid, bool publish = true);
  // Takes the key out of the published set (it can still sign).
  void Withdraw(const std::string& kid);
  // The discovery document names this issuer instead (empty: the real one).
  void SetAdvertisedIssuer(std::string issuer);

  // A signed token over the claims (a JSON object text) with the key: header {"alg", "kid", "typ": "JWT"},
  // the algorithm that of the key unless one is given (an algorithm the key cannot do gives a bad signature).
  std::string Mint(std::string_view claimsJson, const std::string& kid = "rsa-1", std::string alg = "") const;

  // A fault of the fakes by name ("silent": no request is answered; "none"), see HttpServer::SetFault; false
  // for another name. Requests held unanswered now, and a wait until n are.
  bool SetFault(std::string_view name);
  int Held() const;
  bool AwaitHeld(int n, std::chrono::milliseconds deadline) const;

  // Requests served so far.
  int DiscoveryRequests() const;
  int KeySetRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::tests::fakes
