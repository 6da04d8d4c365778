// vyn-fake-oidc: the OpenID Connect provider fake, started by hand.
//   vyn-fake-oidc [--port N] [--claims '{"aud":"vyn","email":"a@b.c"}'] [--kid rsa-1|ec-1] [--fault silent]
// Prints the issuer and, with --claims, a token minted over those claims ("iss", "iat" and "exp" are filled
// in when missing: the issuer, now and one hour from now).
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/oidc_provider.hpp"
#include "tests/fakes/stop_signal.hpp"

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string claims, kid = "rsa-1", fault = "none";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    else if (a == "--claims") claims = argv[i + 1];
    else if (a == "--kid") kid = argv[i + 1];
    else if (a == "--fault") fault = argv[i + 1];
    else {
      std::cerr << "usage: vyn-fake-oidc [--port N] [--claims JSON] [--kid rsa-1|ec-1] [--fault silent]\n";
      return 2;
    }
  }
  const sigset_t set = vyn::tests::fakes::BlockStopSignals();  // before the server's threads start
  vyn::tests::fakes::OidcProvider fake({.port = port});
  if (!fake.SetFault(fault)) {
    std::cerr << "unknown fault " << fault << "\n";
    return 2;
  }
  if (auto err = fake.Start(); !err.empty()) {
    std::cerr << "cannot listen: " << err << "\n";
    return 1;
  }
  std::cout << "OpenID provider fake, issuer " << fake.Issuer() << std::endl;
  if (!claims.empty()) {
    auto j = nlohmann::ordered_json::parse(claims, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::cerr << "--claims is not a JSON object\n";
      return 2;
    }
    const auto now = static_cast<long long>(std::time(nullptr));
    if (!j.contains("iss")) j["iss"] = fake.Issuer();
    if (!j.contains("iat")) j["iat"] = now;
    if (!j.contains("exp")) j["exp"] = now + 3600;
    std::cout << fake.Mint(j.dump(), kid) << std::endl;
  }
  vyn::tests::fakes::WaitForStopSignal(set);
  fake.Stop();
  return 0;
}
