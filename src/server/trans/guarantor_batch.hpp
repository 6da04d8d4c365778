#pragma once
// Guarantor batches: the KMS account settles queued access charges of one content space on the space's
// content factory, at most 100 charges per transaction. All chunks are sent before any receipt is awaited.
//
// Each charge gets a status: 0 when its chunk was mined and the chain recorded the charge (a log of the
// charge's content, user and time stamp); BatchStatusNotSent when its chunk never reached the chain (the
// gas estimate or the signature failed, or the node refused the transaction and, asked by hash, does not know it), so the charge can simply be
// settled again later; BatchStatusInDoubt when the answer to its chunk's submission was lost and the node did
// not say it has the transaction (the journal keeps the chunk until the node says where it is); 1000
// otherwise: its transaction was reverted, the chain skipped it, or the space has no content factory.
#include <cstdint>
#include <vector>

#include "eth/common/bigint.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::trans {

inline constexpr int64_t BatchStatusSettled = 0;
inline constexpr int64_t BatchStatusFailed = 1000;
inline constexpr int64_t BatchStatusNotSent = -2;
inline constexpr int64_t BatchStatusInDoubt = -3;
inline constexpr size_t BatchChunkSize = 100;

struct GuarantorBatch {
  eth::Address spaceAddr;
  std::vector<uint32_t> opCodes;
  std::vector<eth::Address> from;        // users
  std::vector<eth::Address> to;          // content objects
  std::vector<eth::BigInt> reqNonces;
  std::vector<eth::BigInt> val;          // amounts
  std::vector<eth::BigInt> nonce;        // request time stamps (ms)
  std::vector<eth::Hash> ctxHashes;
};

// Told about each chunk's transaction before it is submitted, so that a caller can find it again after a
// crash between sending and settling.
class BatchJournal {
 public:
  virtual ~BatchJournal() = default;
  // The charges [first, first + count) go out in tx (signed, not yet submitted); an error stops the send.
  virtual errors::Result<void> Sending(size_t first, size_t count, const eth::Transaction& tx) = 0;
  // The node refused a journaled transaction and does not know it: it never reached the chain.
  virtual void NotSent(const eth::Transaction& tx) = 0;
  // The answer to the submission of a journaled transaction was lost and the node did not say it has it: it
  // may still be mined (or sent again only by recovery, as the same signed transaction).
  virtual void InDoubt(const eth::Transaction& tx) = 0;
};

// On error (a failed wait, unequal lists, no client...) no statuses are returned; chunks already sent stay sent.
// sendError, when given, receives the error of the first chunk that could not be sent (null when all went).
errors::Result<std::vector<int64_t>> ProcessGuarantorBatch(TransactionManager& tm, const GuarantorBatch& batch,
                                                           BatchJournal* journal = nullptr,
                                                           errors::Err* sendError = nullptr);

// One charge as the chain logs it when settled.
struct ChargeRef {
  uint32_t opCode = 0;
  eth::Address content;
  eth::Address user;
  eth::BigInt ts;
};
// Which of the charges the receipt records (a reverted receipt records none). Each log counts for one charge.
std::vector<bool> MatchSettledCharges(const eth::Receipt& r, const std::vector<ChargeRef>& charges);

}  // namespace vyn::server::trans
