// vyn-fake-geo: the geolocation web-service fake, started by hand.
//   vyn-fake-geo [--port N] [--key KEY] [--data records.json]
// records.json: {"203.0.113.7": {"continent_code": "EU", "latitude": 52.5, "longitude": 13.4, ...}}
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/fakes/geo_fake.hpp"
#include "tests/fakes/stop_signal.hpp"

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string key = "test-key", data;
  // Options come in pairs of name and value, so i steps by two and the loop runs only while a
  // value follows. An unknown name ends the program with 2; unreadable data or a port that cannot
  // be opened ends it with 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--data") data = argv[i + 1];
    else {
      std::cerr << "usage: vyn-fake-geo [--port N] [--key KEY] [--data records.json]\n";
      return 2;
    }
  }
  vyn::tests::fakes::GeoFake fake(key);
  if (!data.empty()) {
    std::ifstream in(data);
    std::stringstream ss;
    ss << in.rdbuf();
    // A failed open shows in the stream's state, which is tested before the text is parsed.
    if (!in || !fake.LoadJson(ss.str())) {
      std::cerr << "cannot read " << data << "\n";
      return 1;
    }
  }
  // A new thread inherits its creator's signal mask, so a mask set here also holds in the accept
  // and connection threads.
  const sigset_t set = vyn::tests::fakes::BlockStopSignals();  // before the server's threads start
  std::string err;
  if (!fake.Start(port, &err)) {
    std::cerr << "cannot listen: " << err << "\n";
    return 1;
  }
  std::cout << "geolocation fake on " << fake.Endpoint() << " (access key " << key << ")" << std::endl;
  vyn::tests::fakes::WaitForStopSignal(set);
  fake.Stop();
  return 0;
}
