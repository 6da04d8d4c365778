// vyn-netnode: a chain node driven through standard input, for multi-process network tests.
//
//   vyn-netnode --datadir DIR --port N [--static URL,URL] [--seal] [--period-ms N] [--networkid N]
//
// Prints "enode <url>" once it listens, then answers one line per command:
//   height            -> "height <number> <hash>"
//   hash <number>     -> "hash <hash>" or "hash none"
//   peers             -> "peers <count>"
//   tx <hex>          -> "ok <hash>" or "error <text>"  (a signed transaction added to the pool and spread)
//   lookup <hash>     -> "block <number>" or "block none"
//   quit              -> stops
#include <iostream>
#include <sstream>
#include <string>

#include "eth/common/hex.hpp"
#include "tests/network/netnode.hpp"

using namespace eth;
using vyn::tests::network::NetNode;
using vyn::tests::network::NetNodeConfig;

int main(int argc, char** argv) {
  NetNodeConfig cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--datadir") {
      cfg.dataDir = next();
    } else if (a == "--port") {
      cfg.port = static_cast<uint16_t>(std::stoul(next()));
    } else if (a == "--networkid") {
      cfg.networkId = std::stoull(next());
    } else if (a == "--static") {
      std::stringstream ss(next());
      for (std::string url; std::getline(ss, url, ',');)
        if (!url.empty()) cfg.staticNodes.push_back(url);
    } else if (a == "--seal") {
      cfg.seal = true;
    } else if (a == "--period-ms") {
      cfg.period = std::chrono::milliseconds(std::stoul(next()));
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  auto node = NetNode::start(cfg);
  if (!node) {
    std::cerr << "Fatal: " << node.error().message << "\n";
    return 1;
  }
  std::cout << "enode " << (*node)->enode() << std::endl;
  auto& chain = (*node)->chain();
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "height") {
      Block b = chain.currentBlock();
      std::cout << "height " << b.number() << " " << toHex(b.hash()) << std::endl;
    } else if (cmd == "hash") {
      auto h = chain.getHeaderByNumber(std::stoull(arg));
      std::cout << "hash " << (h ? toHex(h->hash()) : "none") << std::endl;
    } else if (cmd == "peers") {
      std::cout << "peers " << (*node)->peerCount() << std::endl;
    } else if (cmd == "tx") {
      auto raw = fromHex(arg);
      auto tx = raw ? Transaction::decode(*raw) : Result<Transaction>(fail("invalid hex"));
      if (!tx) {
        std::cout << "error " << tx.error().message << std::endl;
        continue;
      }
      (*node)->pool().addRemotes({*tx});
      std::cout << "ok " << toHex(tx->hash()) << std::endl;
    } else if (cmd == "lookup") {
      auto raw = fromHex(arg);
      std::optional<uint64_t> number;
      if (raw && raw->size() == 32) {
        Hash h;
        std::copy(raw->begin(), raw->end(), h.data());
        if (auto l = chain.getTransactionLookup(h)) number = l->blockNumber;
      }
      std::cout << "block " << (number ? std::to_string(*number) : "none") << std::endl;
    } else if (cmd == "quit") {
      break;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  (*node)->stop();
  return 0;
}
