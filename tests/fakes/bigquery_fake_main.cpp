// vyn-fake-bigquery: the BigQuery REST and token endpoint fake, started by hand.
//   vyn-fake-bigquery [--port N] [--email E] --credentials-out sa.json
// Writes a service-account key file whose token_uri points at the fake (use it as "credentials" of a
// definition's "bigquery_config" with "endpoint" set to the printed address).
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fakes/bigquery_fake.hpp"
#include "tests/fakes/stop_signal.hpp"

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string email = "exporter@test-project.iam.gserviceaccount.com", credsOut;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    else if (a == "--email") email = argv[i + 1];
    else if (a == "--credentials-out") credsOut = argv[i + 1];
    else {
      std::cerr << "usage: vyn-fake-bigquery [--port N] [--email E] --credentials-out sa.json\n";
      return 2;
    }
  }
  if (credsOut.empty()) {
    std::cerr << "usage: vyn-fake-bigquery [--port N] [--email E] --credentials-out sa.json\n";
    return 2;
  }
  auto [priv, pub] = vyn::tests::fakes::MakeRsaKeyPair();
  vyn::tests::fakes::BigQueryFake fake(email, pub);
  const sigset_t set = vyn::tests::fakes::BlockStopSignals();  // before the server's threads start
  std::string err;
  if (!fake.Start(port, &err)) {
    std::cerr << "cannot listen: " << err << "\n";
    return 1;
  }
  std::ofstream(credsOut) << vyn::tests::fakes::ServiceAccountJson(email, priv, fake.TokenUri());
  std::cout << "BigQuery fake on " << fake.Endpoint() << "; credentials in " << credsOut << std::endl;
  vyn::tests::fakes::WaitForStopSignal(set);
  fake.Stop();
  return 0;
}
