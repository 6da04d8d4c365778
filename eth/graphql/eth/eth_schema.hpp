#pragma once
// The chain's GraphQL schema (Query, Mutation and the Block, Transaction, Log, Account, CallResult, Pending and
// SyncState types) resolved over the node's api::Backend, and the "/graphql" HTTP service mounting it.
//
// Scalars: Long and Int are JSON numbers; BigInt is "0x" hex on output and a JSON number or a decimal or "0x"
// hex string on input; Address, Bytes32 and Bytes are "0x" hex strings.
#include <memory>

#include "eth/api/backend.hpp"
#include "eth/graphql/graphql.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/http.hpp"

namespace eth::graphql {

struct EthSchemaOptions {
  int protocolVersion = 66;  // the chain wire protocol the node speaks
  Limits limits;             // Query.blocks refuses ranges longer than limits.maxResolved
};

Schema ethSchema(std::shared_ptr<api::Backend> backend, EthSchemaOptions opts = {});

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
