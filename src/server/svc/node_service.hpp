#pragma once
// What the node assembly needs of the node's own service: registering it on the node before the node starts
// (its APIs under the "vyn" namespace and its life cycle), and its post-start step once the node seals. A
// daemon built without a factory runs the chain node alone, and the "vyn" namespace is absent.
#include <functional>
#include <memory>

#include "eth/common/address.hpp"
#include "eth/node/node.hpp"
#include "eth/service/service.hpp"
#include "src/errors/errors.hpp"
#include "src/server/config/config.hpp"

namespace vyn::server::svc {

class NodeService {
 public:
  virtual ~NodeService() = default;
  // Runs after the node started and, on a validator, began sealing: zeroValidator is the first genesis
  // validator, nodeAddress the node account.
  virtual errors::Result<void> PostStart(const eth::Address& zeroValidator, const eth::Address& nodeAddress,
                                         eth::service::Ethereum& chain) = 0;
};

// Registers the service's APIs and life cycle on the node, which owns it from then on.
using NodeServiceFactory = std::function<errors::Result<std::shared_ptr<NodeService>>(
    eth::node::Node& node, std::shared_ptr<config::VynServerConfig> cfg)>;

}  // namespace vyn::server::svc
