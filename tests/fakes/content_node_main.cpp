// Starts a fake content node by hand: vyn-fake-content-node [--host 127.0.0.1] [--port 8008] [--kms 0x<address>]
// [--no-auth]. Prints its URL and serves until interrupted. See tests/fakes/content_node.hpp for its routes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/content_node.hpp"
#include "tests/fakes/stop_signal.hpp"

// Turns the command line into node options, starts the node, prints its URL and then blocks until
// a stop signal arrives, after which it stops the node. Bad usage exits with 2, a failed start
// with 1. Without --port the node listens on 8008.
int main(int argc, char** argv) {
  vyn::tests::fakes::ContentNode::Options opts;
  opts.port = 8008;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the argument loop past it: for "--port
    // 9000" i goes from 1 to 2, and the loop continues at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Error: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") {
      opts.host = value();
    } else if (a == "--port") {
      opts.port = static_cast<uint16_t>(std::stoi(value()));
    } else if (a == "--kms") {
      auto addr = eth::parseAddress(value());
      if (!addr) {
        std::fprintf(stderr, "Error: --kms needs a 0x address\n");
        return 2;
      }
      opts.trustedKms = *addr;
    } else if (a == "--no-auth") {
      opts.requireAuth = false;
    } else {
      std::fprintf(stderr, "Usage: %s [--host H] [--port P] [--kms 0xADDR] [--no-auth]\n", argv[0]);
      return 2;
    }
  }
  const sigset_t set = vyn::tests::fakes::BlockStopSignals();  // before the server's threads start
  vyn::tests::fakes::ContentNode node(opts);
  if (auto err = node.Start(); !err.empty()) {
    std::fprintf(stderr, "Error: %s\n", err.c_str());
    return 1;
  }
  std::printf("fake content node at %s\n", node.Url().c_str());
  // A piped stdout is block-buffered, so without the flush a waiting script would not see the URL
  // while the program blocks below.
  std::fflush(stdout);
  vyn::tests::fakes::WaitForStopSignal(set);
  node.Stop();
  return 0;
}
