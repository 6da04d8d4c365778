#pragma once
// The peer server as a life-cycle object of the node container: built from the node's peer-to-peer settings
// and key, started and stopped with the node.
#include <memory>
#include <string>
#include <vector>

#include "eth/node/node.hpp"
#include "eth/p2p/server.hpp"

namespace eth::p2p {

// Comma-separated enode URLs, each parsed as it is (entries are not trimmed); an empty text is an empty list.
// The first bad entry fails with "bootstrap URL invalid\n err = <parser error>".
Result<std::vector<enode::Node>> parsePeerList(std::string_view commaList);

// The server settings of a node: listen address, peer limit (values <= 0 keep the default), discovery switch,
// port-mapping setting (its parser's error is returned as is), static and trusted nodes (a bad URL fails with
// the parser's error) and the sub-protocols to run.
Result<ServerConfig> serverConfigFor(const node::P2PConfig& cfg, const PrivateKey& key, std::string name,
                                     std::vector<Protocol> protocols);

class P2PService : public node::Lifecycle {
 public:
  explicit P2PService(ServerConfig cfg) : server_(std::make_shared<Server>(std::move(cfg))) {}
  Result<void> start() override { return server_->start(); }
  Result<void> stop() override {
    server_->stop();
    return {};
  }
  const std::shared_ptr<Server>& server() const { return server_; }

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace eth::p2p
