// vyn-netnode: a chain node driven through standard input, for multi-process network tests.
//
//   vyn-netnode --datadir DIR --port N --validators ADDR,ADDR [--static URL,URL] [--seal] [--networkid N]
//               [--external-call] [--max-connections N] [--period SECONDS] [--call-endpoint URL]
//
// Prints "enode <url>" once it listens, then answers one line per command:
//   height            -> "height <number> <hash>"
//   hash <number>     -> "hash <hash>" or "hash none"
//   peers             -> "peers <count>"
//   tx <hex>          -> "ok <hash>" or "error <text>"  (a signed transaction for the pool, spread to peers)
//   lookup <hash>     -> "block <number>" or "block none"
//   author <number>   -> "author <address>" or "author none"  (the signer of the block)
//   time <number>     -> "time <seconds>" or "time none"  (the block's timestamp)
//   sealers           -> "sealers <address>,..."  (the signers that may seal the next block on the head)
//   status <hash>     -> "status <0|1> block <number>" or "status none"  (a canonical transaction's receipt)
//   seal              -> "sealing"  (starts sealing with the node key)
//   rpc               -> "rpc <url>"  (the node's JSON-RPC endpoint, with --external-call; "rpc " without)
//   quit              -> stops
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "eth/common/hex.hpp"
#include "tests/network/netnode.hpp"

using namespace eth;
using vyn::tests::network::NetNode;
using vyn::tests::network::NetNodeConfig;

namespace {

// Replies go to the original standard output; whatever else the process prints goes to standard error, so
// that no log line is taken for a reply.
FILE* replies = nullptr;

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), replies);
  std::fflush(replies);
}

// The signers not held back as recent ones at the block after the head, comma-separated.
std::string maySealNext(vyn::consensus::clique::Clique& engine, core::BlockChain& chain) {
  const Header head = chain.currentHeader();
  auto snap = engine.snapshot(chain, head.number, head.hash());
  if (!snap) return "";
  const uint64_t next = head.number + 1, limit = (*snap)->Signers.size() / 2 + 1;
  std::string out;
  for (const auto& s : (*snap)->signers()) {
    bool recent = false;
    for (const auto& [n, who] : (*snap)->Recents)
      if (who == s && (next < limit || n > next - limit)) recent = true;
    if (!recent) out += (out.empty() ? "" : ",") + toHex0x(s.view());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  replies = ::fdopen(::dup(1), "w");
  ::dup2(2, 1);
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
    } else if (a == "--validators") {
      std::stringstream ss(next());
      for (std::string addr; std::getline(ss, addr, ',');) cfg.validators.push_back(HexToAddress(addr));
    } else if (a == "--seal") {
      cfg.seal = true;
    } else if (a == "--external-call") {
      cfg.externalCall = true;
    } else if (a == "--max-connections") {
      cfg.maxConnections = std::stoul(next());
    } else if (a == "--period") {
      cfg.period = std::stoull(next());
    } else if (a == "--call-endpoint") {
      cfg.callEndpoint = next();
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
  reply(std::string() + "enode " + (*node)->enode());
  auto& chain = (*node)->chain();
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "height") {
      Block b = chain.currentBlock();
      reply("height " + std::to_string(b.number()) + " " + toHex(b.hash()));
    } else if (cmd == "hash") {
      auto h = chain.getHeaderByNumber(std::stoull(arg));
      reply(std::string() + "hash " + (h ? toHex(h->hash()) : "none"));
    } else if (cmd == "peers") {
      reply("peers " + std::to_string((*node)->peerCount()));
    } else if (cmd == "tx") {
      auto raw = fromHex(arg);
      auto tx = raw ? Transaction::decode(*raw) : Result<Transaction>(fail("invalid hex"));
      if (!tx) {
        reply(std::string() + "error " + tx.error().message);
        continue;
      }
      if (auto r = (*node)->pool().add(*tx, true); !r) {
        reply(std::string() + "error " + r.error().message);
        continue;
      }
      reply(std::string() + "ok " + toHex(tx->hash()));
    } else if (cmd == "lookup") {
      auto raw = fromHex(arg);
      std::optional<uint64_t> number;
      if (raw && raw->size() == 32) {
        Hash h;
        std::copy(raw->begin(), raw->end(), h.data());
        if (auto l = chain.getTransactionLookup(h)) number = l->blockNumber;
      }
      reply(std::string() + "block " + (number ? std::to_string(*number) : "none"));
    } else if (cmd == "author") {
      auto h = chain.getHeaderByNumber(std::stoull(arg));
      auto a = h ? (*node)->engine().author(*h) : Result<Address>(fail("no block"));
      reply(std::string() + "author " + (a ? toHex0x(a->view()) : "none"));
    } else if (cmd == "time") {
      auto h = chain.getHeaderByNumber(std::stoull(arg));
      reply(std::string() + "time " + (h ? std::to_string(h->time) : "none"));
    } else if (cmd == "sealers") {
      reply("sealers " + maySealNext((*node)->engine(), chain));
    } else if (cmd == "status") {
      auto raw = fromHex(arg);
      std::optional<rawdb::TxReceipt> r;
      if (raw && raw->size() == 32) {
        Hash h;
        std::copy(raw->begin(), raw->end(), h.data());
        r = chain.getTransactionReceipt(h);
      }
      reply(r ? "status " + std::to_string(r->receipt.status) + " block " + std::to_string(r->lookup.blockNumber)
              : std::string("status none"));
    } else if (cmd == "seal") {
      (*node)->startSealing();
      reply("sealing");
    } else if (cmd == "rpc") {
      reply("rpc " + (*node)->rpcUrl());
    } else if (cmd == "quit") {
      break;
    } else {
      reply(std::string() + "error unknown command");
    }
  }
  (*node)->stop();
  return 0;
}
