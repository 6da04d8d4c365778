#pragma once
// The "/graphql" HTTP service of a node, answering with the chain schema.
#include <memory>
#include <string>
#include <vector>

#include "eth/graphql/eth/eth_schema.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/http.hpp"

namespace eth::graphql {

// Answers GET /graphql?query=...[&variables=...&operationName=...] and POST /graphql with a JSON body, with its
// own allowed CORS origins and virtual hosts (the node's GraphQL settings).
class Service {
 public:
  Service(std::shared_ptr<api::Backend> backend, std::vector<std::string> cors, std::vector<std::string> vhosts,
          EthSchemaOptions opts = {});
  // Creates the service with the node's GraphQL CORS origins and virtual hosts and mounts it on "/graphql";
  // the node must not have started yet.
  static Result<std::shared_ptr<Service>> mount(node::Node& n, std::shared_ptr<api::Backend> backend,
                                                EthSchemaOptions opts = {});

  rpc::HttpReply handle(const rpc::HttpRequestView& req) const;

 private:
  Schema schema_;
  Limits limits_;
  std::vector<std::string> cors_, vhosts_;
};

}  // namespace eth::graphql
