#pragma once
// The "/graphql" HTTP service of a node, answering with the chain schema.
#include <memory>
#include <string>
#include <vector>

#include "eth/graphql/eth/eth_schema.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/workers.hpp"

namespace eth::graphql {

// Answers GET /graphql?query=...[&variables=...&operationName=...] and POST /graphql with a JSON body, with its
// own allowed CORS origins and virtual hosts (the node's GraphQL settings).
//
// A request runs under the call rules of the node's JSON-RPC calls: the gas cap of its backend for every call
// and gas estimate, and, with the node's workers, the time limit of one JSON-RPC request (rpcCallTimeout) for
// the whole request, every call in it included. A request past its limit, or running when the service stops,
// ends with "execution aborted (timeout = ...)" and no data.
class Service {
 public:
  Service(std::shared_ptr<api::Backend> backend, std::vector<std::string> cors, std::vector<std::string> vhosts,
          EthSchemaOptions opts = {}, std::shared_ptr<rpc::Workers> workers = nullptr);
  // Creates the service with the node's GraphQL CORS origins and virtual hosts and the node's workers (whose
  // watchdog keeps the time limit), mounts it on "/graphql" and stops it with the node; the node must not have
  // started yet.
  static Result<std::shared_ptr<Service>> mount(node::Node& n, std::shared_ptr<api::Backend> backend,
                                                EthSchemaOptions opts = {});

  rpc::HttpReply handle(const rpc::HttpRequestView& req) const;
  // Ends the requests running and refuses new ones.
  void stop() { stopping_->store(true, std::memory_order_relaxed); }

 private:
  // Runs fn in the unit the request is (the endpoint's that runs it, whose scope is open), or in a unit begun
  // here (on the workers, when there are) when it came another way. The service's stop raises the unit, and
  // refuses new requests. The answer is made into the reply's text while its room is held.
  rpc::HttpReply guarded(const rpc::HttpRequestView& req, const std::function<json(const Request&)>& fn) const;

  Schema schema_;
  Limits limits_;
  std::vector<std::string> cors_, vhosts_;
  std::shared_ptr<rpc::Workers> workers_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace eth::graphql
