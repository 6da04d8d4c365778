#pragma once
// JSON result shapes of blocks, transactions, receipts and logs as standard clients read them.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "eth/params/chain_config.hpp"
#include "eth/types/block.hpp"

namespace eth::rpc {
struct CallContext;
}

namespace eth::api {

using ojson = nlohmann::ordered_json;

std::string hexQ(uint64_t v);
std::string hexQ(const uint256& v);
std::string hexB(BytesView b);

ojson headerJson(const Header& h, std::optional<uint256> totalDifficulty = {}, std::optional<uint64_t> size = {});
// Transaction inside a block (location given) or pending (no location).
ojson txJson(const Transaction& tx, const Address& from, std::optional<Hash> blockHash, std::optional<uint64_t> number,
             std::optional<uint64_t> index);
// The room an answer built for a caller may take: the room of the unit it runs in (eth::unitAnswerRoom). A
// builder checks it as it goes, with the abort of that unit (its time limit, its connection's end), and stops
// with an error.
struct AnswerRoom {
  // The call the answer is for: the room is asked of it (CallContext::fits, which also takes room from the
  // process's answer budget as the answer grows).
  rpc::CallContext* call = nullptr;
};
// A block; with its full transactions, senders are theirs in order (see BlockChain::senders).
Result<ojson> blockJson(const Block& b, std::span<const Address> senders, bool fullTx,
                        std::optional<uint256> totalDifficulty, const AnswerRoom& budget = {});
ojson logJson(const Log& l);
// A receipt as eth_getTransactionReceipt answers it; to and gasPrice are the transaction's.
ojson receiptJson(const Receipt& r, const std::optional<Address>& to, const uint256& gasPrice, const Address& from);

}  // namespace eth::api
