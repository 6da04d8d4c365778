#pragma once
// The chain's GraphQL schema (Query, Mutation and the Block, Transaction, Log, Account, CallResult and Pending
// types) resolved over the node's api::Backend. Query.syncing is null: the backend reports no synchronisation.
//
// A block reads its own state in every field that reads state (its account, call, estimateGas and miner, the
// accounts of its transactions and of their logs): a side block named by its hash answers as JSON-RPC answers for
// that hash, never with the canonical block of its number. An account read at a "block" number argument reads the
// canonical chain at that number.
//
// Scalars: Long and Int are JSON numbers; BigInt is "0x" hex on output and a JSON number or a decimal or "0x"
// hex string on input; Address, Bytes32 and Bytes are "0x" hex strings.
#include <memory>

#include "eth/api/backend.hpp"
#include "eth/graphql/graphql.hpp"

namespace eth::graphql {

struct EthSchemaOptions {
  int protocolVersion = 66;  // the chain wire protocol the node speaks
  // Query.blocks refuses ranges longer than limits.maxResolved. Its blocks, the transactions of a block, and the
  // logs of a log query (Query.logs, Block.logs) are read one at a time as the answer is built: a range ends at
  // the answer bound or the request's abort, having held one block at a time.
  Limits limits;
};

Schema ethSchema(std::shared_ptr<api::Backend> backend, EthSchemaOptions opts = {});

}  // namespace eth::graphql
