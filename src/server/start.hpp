#pragma once
#include <functional>
// Assembly and start of a vynhubd node: the node container with its JSON-RPC endpoints, the chain protocol
// service with the Clique engine, the peer service, the node's own service, the public IPC endpoint, GraphQL
// and metrics; then the node account as beneficiary and, on a validator, sealing.
#include <memory>
#include <string>
#include <vector>

#include "eth/node/node.hpp"
#include "eth/service/service.hpp"
#include "src/errors/errors.hpp"
#include "src/server/config/config.hpp"
#include "src/server/node_service.hpp"

namespace vyn::server {

struct RunningNode {
  std::unique_ptr<eth::node::Node> node;
  std::shared_ptr<NodeService> service;            // null when the daemon runs without it
  std::shared_ptr<eth::service::Ethereum> chain;
  eth::Address nodeAccount;
  std::vector<eth::Address> validators;
  bool sealing = false;
};

// Completes the node configuration from the daemon's settings; writes the defaults it applies back into cfg.
errors::Result<void> processNodeConfigFromVynConfig(eth::node::Config& nc, config::VynServerConfig& cfg);

// The genesis validators of the running chain, from the genesis block's extra-data. A genesis naming no
// validator is refused: nobody could seal its chain.
errors::Result<std::vector<eth::Address>> extractGenesisValidators(eth::service::Ethereum& chain);

// Builds, registers and starts everything in order. On an error, what was started is closed again. A stop asked
// for meanwhile (`stopAsked` reads true between the steps) ends the start the same way, with an error of kind
// Cancelled: the caller then stops in order, with nothing left running.
errors::Result<RunningNode> StartVynServer(eth::node::Config nc, std::shared_ptr<config::VynServerConfig> cfg,
                                           const NodeServiceFactory& registerVynService = {},
                                           const std::function<bool()>& stopAsked = {});

}  // namespace vyn::server
