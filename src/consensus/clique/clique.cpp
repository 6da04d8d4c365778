/*
 * Implements proof-of-authority sealing, where the signers allowed at a block follow from the
 * votes in the headers before it. Checking runs from verifyHeader or verifyHeaders through
 * verifyHeaderWith and verifyCascadingFields to verifySealWith; producing a block runs prepare,
 * finalizeAndAssemble, then seal. Both paths ask snapshot for the signer set at the parent block.
 * lock_ guards the signing identity and the proposals, tasksMu_ guards the background threads, and
 * Authorize has to supply a signing function before seal can sign.
 */
#include "src/consensus/clique/clique.hpp"

#include <algorithm>
#include <condition_variable>

#include "eth/core/block_roots.hpp"

#include "src/log/log.hpp"
#include "src/util/byteutil/byteutil.hpp"

namespace vyn::consensus::clique {

using eth::consensus::ChainHeaderReader;
using eth::consensus::kErrFutureBlock;
using eth::consensus::kErrUnknownAncestor;

namespace {

// Serves twice: as the fixed minimum an out-of-turn signer waits and as the random range added for
// every two signers.
constexpr auto kWiggleTime = std::chrono::milliseconds(500);

// The header of a chain configuration's EIP-150 block must carry the configured hash when one is set.
Result<void> verifyForkHashes(const eth::params::ChainConfig& config, const Header& header) {
  if (config.eip150Block && *config.eip150Block == header.number && !config.eip150Hash.isZero()) {
    auto h = header.hash();
    if (h != config.eip150Hash) {
      return eth::fail("homestead gas reprice fork: have " + config.eip150Hash.hex() + ", want " + h.hex());
    }
  }
  return {};
}

}  // namespace

// Five signers give 5 / 2 = 2 steps, a random part below 1 s and so an extra delay from 500 ms to
// just under 1.5 s. With one signer the range is zero, and randN is not called.
Wiggle outOfTurnWiggle(size_t signers, const std::function<uint64_t(uint64_t)>& randN) {
  Wiggle w;
  auto range = std::chrono::nanoseconds(kWiggleTime) * static_cast<int64_t>(signers / 2);
  if (range.count() > 0) w.rand = std::chrono::nanoseconds(static_cast<int64_t>(randN(static_cast<uint64_t>(range.count()))));
  w.extra = w.rand + kWiggleTime;
  return w;
}

// The snapshot is the parent's, so the turn is judged for the block after it.
eth::uint256 CalcDifficulty(const Snapshot& snap, const eth::Address& signer) {
  return eth::uint256(snap.inturn(snap.Number + 1, signer) ? diffInTurn : diffNoTurn);
}

Clique::Clique(const eth::params::CliqueConfig& config, eth::db::KeyValueStore& db, Options options)
    : config_(config),
      db_(db),
      options_(std::move(options)),
      recents_(std::make_shared<ArcCache<eth::Hash, std::shared_ptr<const Snapshot>>>(kInmemorySnapshots)),
      signatures_(std::make_shared<SignerCache>(kInmemorySignatures)) {
  // The epoch is the divisor in the checkpoint tests, so a zero has to be replaced before a header
  // is handled.
  if (config_.epoch == 0) config_.epoch = epochLength;
}

// Background tasks capture this, so they are joined before the members they use are destroyed.
Clique::~Clique() { (void)close(); }

std::chrono::system_clock::time_point Clique::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Returns a value in [0, n), or 0 for n = 0, which also keeps the modulo from dividing by zero. An
// injected source is reduced modulo n, so prepare can use the result as an index whatever that
// source returns.
uint64_t Clique::randN(uint64_t n) const {
  if (n == 0) return 0;
  if (options_.randN) return options_.randN(n) % n;
  return static_cast<uint64_t>(util::byteutil::RandInt63n(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX))));
}

const vyn::log::Log& Clique::logger() const { return options_.log ? *options_.log : vyn::log::Default(); }

eth::Address Clique::currentSigner() const {
  std::shared_lock lk(lock_);
  return signer_;
}

// Address and function change under one exclusive lock; seal copies both under one shared lock and
// so cannot pair an address with the function of another.
void Clique::Authorize(const eth::Address& signer, SignerFn signFn) {
  std::unique_lock lk(lock_);
  signer_ = signer;
  signFn_ = std::move(signFn);
}

void Clique::clearCaches() {
  recents_->clear();
  signatures_->clear();
}

// Runs fn on its own thread, which close stops and joins. A task offered after close is dropped
// without an error.
void Clique::startTask(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(tasksMu_);
  if (closed_) return;
  // Erasing a task joins its thread. The flag is set as the thread's last step, so this join is
  // short even though tasksMu_ is held.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                          fn(st);
                          done->store(true);
                        })});
}

Result<void> Clique::close() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    closed_ = true;
    // The tasks are taken out under the lock but joined outside it, so a task that needs tasksMu_
    // cannot block the join. A second call finds an empty list.
    tasks.swap(tasks_);
  }
  // Every task is told to stop before the first join, so they wind down together and not one after
  // another.
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
  return {};
}

Result<eth::Address> Clique::author(const Header& header) { return ecrecover(header, signatures_.get()); }

std::optional<eth::Address> Clique::sealer() const {
  std::shared_lock lk(lock_);
  // An address without a signing function does not count as a sealer.
  if (!signFn_) return std::nullopt;
  return signer_;
}

Result<void> Clique::verifyHeader(ChainHeaderReader& chain, const Header& header, bool) {
  return verifyHeaderWith(chain, header, {});
}

// Returns at once; a single task checks the headers in order and sends one result for each, going
// on after a failed one. The chain is captured by reference and must outlive the task.
eth::consensus::VerifyHandle Clique::verifyHeaders(ChainHeaderReader& chain, std::vector<Header> headers,
                                                   std::vector<bool>) {
  eth::consensus::VerifyHandle h;
  h.results = std::make_shared<eth::event::Chan<Result<void>>>(headers.size());
  auto abort = h.abort.get_token();
  auto results = h.results;
  startTask([this, &chain, headers = std::move(headers), abort, results](std::stop_token st) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (abort.stop_requested() || st.stop_requested()) return;
      // The i headers before this one serve as its ancestors, so a batch can be checked before any
      // of it is stored. For the first header the span is empty and the chain is asked.
      auto r = verifyHeaderWith(chain, headers[i], std::span<const Header>(headers.data(), i));
      if (!results->send(std::move(r), abort)) return;
    }
  });
  return h;
}

// Checks that need only the header come first, so a malformed one is refused before any chain
// lookup or signature recovery.
Result<void> Clique::verifyHeaderWith(ChainHeaderReader& chain, const Header& header,
                                      std::span<const Header> parents) {
  uint64_t number = header.number;
  bool checkpoint = number % config_.epoch == 0;
  if (checkpoint && !header.coinbase.isZero()) return eth::fail(errInvalidCheckpointBeneficiary);
  if (header.nonce != nonceAuthVote && header.nonce != nonceDropVote) return eth::fail(errInvalidVote);
  if (checkpoint && header.nonce != nonceDropVote) return eth::fail(errInvalidCheckpointVote);
  if (header.extra.size() < extraVanity) return eth::fail(errMissingVanity);
  if (header.extra.size() < extraVanity + extraSeal) return eth::fail(errMissingSignature);
  // Both length tests above must precede this unsigned subtraction, which would wrap on a shorter
  // field. What remains is the signer list, present only in checkpoint headers.
  size_t signersBytes = header.extra.size() - extraVanity - extraSeal;
  if (!checkpoint && signersBytes != 0) return eth::fail(errExtraSigners);
  if (checkpoint && signersBytes % eth::Address::kLength != 0) return eth::fail(errInvalidCheckpointSigners);
  if (!header.mixDigest.isZero()) return eth::fail(errInvalidMixDigest);
  if (header.uncleHash != eth::kEmptyUncleHash) return eth::fail(errInvalidUncleHash);
  // The genesis block is exempt, since its difficulty does not express a turn.
  if (number > 0 && header.difficulty != eth::uint256(diffInTurn) && header.difficulty != eth::uint256(diffNoTurn)) {
    return eth::fail(errInvalidDifficulty);
  }
  if (auto r = verifyForkHashes(chain.config(), header); !r) return r;
  if (auto r = verifyCascadingFields(chain, header, parents); !r) return r;
  // The clock last: a block ahead of it has passed every other check, its seal's signer among them, when the
  // chain queues it for its time.
  auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // A time above INT64_MAX turns negative in the cast and would pass as long gone; the second test
  // catches it.
  if (static_cast<int64_t>(header.time) > nowSecs || header.time > uint64_t(INT64_MAX)) return eth::fail(eth::ErrorKind::FutureBlock, kErrFutureBlock);
  return {};
}

Result<void> Clique::verifyCascadingFields(ChainHeaderReader& chain, const Header& header,
                                           std::span<const Header> parents) {
  uint64_t number = header.number;
  if (number == 0) return {};
  std::optional<Header> parent;
  // The nearest ancestor in a batch is the last one; the chain is asked only when the batch offers
  // none. Either way the number and hash are then matched, so a batch with a gap is refused.
  if (!parents.empty()) {
    parent = parents.back();
  } else {
    parent = chain.getHeader(header.parentHash, number - 1);
  }
  if (!parent || parent->number != number - 1 || parent->hash() != header.parentHash) {
    return eth::fail(eth::ErrorKind::UnknownAncestor, kErrUnknownAncestor);
  }
  // With a period of 15 and a parent at time 100, the earliest time accepted is 115.
  if (parent->time + config_.period > header.time) return eth::fail(errInvalidTimestamp);
  auto snap = snapshot(chain, number - 1, header.parentHash, parents);
  if (!snap) return std::unexpected(snap.error());
  if (number % config_.epoch == 0) {
    Bytes want;
    // The comparison is byte for byte, so the list must follow the iteration order of Signers, the
    // order in which prepare writes it.
    for (const auto& s : (*snap)->Signers) want.insert(want.end(), s.begin(), s.end());
    Bytes have(header.extra.begin() + extraVanity, header.extra.end() - extraSeal);
    if (have != want) return eth::fail(errMismatchingCheckpointSigners);
  }
  return verifySealWith(chain, header, parents);
}

Result<void> Clique::verifySeal(ChainHeaderReader& chain, const Header& header) {
  return verifySealWith(chain, header, {});
}

// The signer set at the parent decides who may seal, so a vote in this header cannot affect its
// own validity.
Result<void> Clique::verifySealWith(ChainHeaderReader& chain, const Header& header, std::span<const Header> parents) {
  uint64_t number = header.number;
  if (number == 0) return eth::fail(errUnknownBlock);
  auto snap = snapshot(chain, number - 1, header.parentHash, parents);
  if (!snap) return std::unexpected(snap.error());
  auto signer = ecrecover(header, signatures_.get());
  if (!signer) return std::unexpected(signer.error());
  const Snapshot& s = **snap;
  if (!s.Signers.contains(*signer)) return eth::fail(errUnauthorizedSigner);
  // With 5 signers the limit is 3: at block 10 a signer seen at 8 or 9 is refused, while one seen
  // at 7 may seal again.
  uint64_t limit = s.Signers.size() / 2 + 1;
  for (const auto& [seen, recent] : s.Recents) {
    // Only the last limit - 1 blocks count; before block limit the subtraction wraps and nothing counts.
    if (recent == *signer && seen > number - limit) return eth::fail(errRecentlySigned);
  }
  // The difficulty has to agree with the turn, so a signer cannot claim the in-turn value out of
  // turn.
  bool inturn = s.inturn(number, *signer);
  if (inturn && header.difficulty != eth::uint256(diffInTurn)) return eth::fail(errWrongDifficulty);
  if (!inturn && header.difficulty != eth::uint256(diffNoTurn)) return eth::fail(errWrongDifficulty);
  return {};
}

// Walks back from the requested block until it finds a base snapshot in memory, on disk or in a
// checkpoint header, collecting the headers it passes, then replays them on that base. number and
// h move together with the walk, and parents is consumed from its end before the chain is asked.
Result<std::shared_ptr<const Snapshot>> Clique::snapshot(ChainHeaderReader& chain, uint64_t number,
                                                         const eth::Hash& hash, std::span<const Header> parents) {
  std::vector<Header> headers;
  std::shared_ptr<const Snapshot> snap;
  eth::Hash h = hash;
  while (!snap) {
    if (auto s = recents_->get(h)) {
      snap = *s;
      break;
    }
    // Disk is tried only at these multiples, the heights at which replayed snapshots are stored
    // below.
    if (number % kCheckpointInterval == 0) {
      if (auto s = Snapshot::loadSnapshot(config_, signatures_, db_, h)) {
        s->log = options_.log;
        logger().Debug("Loaded voting snapshot from disk", "number", number, "hash", h.hex());
        snap = std::make_shared<const Snapshot>(std::move(*s));
        break;
      }
    }
    // Here the signer list in the header is adopted without replaying earlier votes: at genesis,
    // or at an epoch block once more than kFullImmutabilityThreshold headers are collected or when
    // the chain lacks the block before it. If the header itself is not found, the walk goes on.
    if (number == 0 ||
        (number % config_.epoch == 0 &&
         (headers.size() > kFullImmutabilityThreshold || !chain.getHeaderByNumber(number - 1)))) {
      if (auto checkpoint = chain.getHeaderByNumber(number)) {
        auto cpHash = checkpoint->hash();
        auto s = Snapshot::newSnapshot(config_, signatures_, number, cpHash, checkpointSigners(*checkpoint));
        s.log = options_.log;
        if (auto r = s.store(db_); !r) return std::unexpected(r.error());
        logger().Info("Stored checkpoint snapshot to disk", "number", number, "hash", cpHash.hex());
        snap = std::make_shared<const Snapshot>(std::move(s));
        break;
      }
    }
    Header header;
    if (!parents.empty()) {
      header = parents.back();
      if (header.number != number || header.hash() != h) return eth::fail(eth::ErrorKind::UnknownAncestor, kErrUnknownAncestor);
      parents = parents.first(parents.size() - 1);
    } else {
      auto got = chain.getHeader(h, number);
      if (!got) return eth::fail(eth::ErrorKind::UnknownAncestor, kErrUnknownAncestor);
      header = std::move(*got);
    }
    // Reached when genesis yielded no base; stopping here keeps the decrement below from wrapping.
    if (number == 0) return eth::fail(eth::ErrorKind::UnknownAncestor, kErrUnknownAncestor);
    // Has to be read before the header is moved into the list.
    h = header.parentHash;
    headers.push_back(std::move(header));
    --number;
  }
  std::shared_ptr<const Snapshot> out = snap;
  if (!headers.empty()) {
    // The walk collects newest first, but votes must be applied oldest first: from a base at 100
    // to block 103 the list is 103, 102, 101 and becomes 101, 102, 103.
    std::reverse(headers.begin(), headers.end());
    auto applied = snap->apply(headers);
    if (!applied) return std::unexpected(applied.error());
    out = std::make_shared<const Snapshot>(std::move(*applied));
  }
  recents_->add(out->Hash, out);
  // An empty header list means the snapshot was found as it is, so there is nothing new to write.
  if (out->Number % kCheckpointInterval == 0 && !headers.empty()) {
    if (auto r = out->store(db_); !r) return std::unexpected(r.error());
    logger().Debug("Stored voting snapshot to disk", "number", out->Number, "hash", out->Hash.hex());
  }
  return out;
}

Result<void> Clique::verifyUncles(eth::consensus::ChainReader&, const eth::Block& block) {
  if (!block.uncles.empty()) return eth::fail(errUnclesNotAllowed);
  return {};
}

// Fills in the consensus fields of a header whose number and parent hash are already set. The
// coinbase names the address voted on and the nonce gives the direction; both start as no vote and
// stay so at a checkpoint.
Result<void> Clique::prepare(ChainHeaderReader& chain, Header& header) {
  header.coinbase = eth::Address();
  header.nonce = nonceDropVote;
  uint64_t number = header.number;
  if (number == 0) return eth::fail(errUnknownBlock);
  auto snapR = snapshot(chain, number - 1, header.parentHash);
  if (!snapR) return std::unexpected(snapR.error());
  const Snapshot& snap = **snapR;
  bool checkpoint = number % config_.epoch == 0;
  eth::Address signer;
  {
    std::shared_lock lk(lock_);
    signer = signer_;
    if (!checkpoint) {
      std::vector<std::pair<eth::Address, bool>> valid;
      for (const auto& [addr, auth] : proposals_) {
        // Keeps only proposals that would change the set: adding a present signer or dropping an
        // absent one is passed over, so a proposal may stay listed after it has succeeded.
        if (snap.Signers.contains(addr) != auth) valid.emplace_back(addr, auth);
      }
      if (!valid.empty()) {
        const auto& [addr, auth] = valid[randN(valid.size())];
        header.coinbase = addr;
        header.nonce = auth ? nonceAuthVote : nonceDropVote;
      }
    }
  }
  header.difficulty = CalcDifficulty(snap, signer);

  // The caller's extra data is cut or zero-padded to exactly extraVanity bytes. A checkpoint adds
  // the signers, and the zeroed tail is the space seal later overwrites with the signature.
  Bytes extra(header.extra.begin(), header.extra.begin() + std::min(header.extra.size(), extraVanity));
  extra.resize(extraVanity, 0);
  if (checkpoint) {
    for (const auto& s : snap.Signers) extra.insert(extra.end(), s.begin(), s.end());
  }
  extra.resize(extra.size() + extraSeal, 0);
  header.extra = std::move(extra);
  header.mixDigest = eth::Hash();

  auto parent = chain.getHeader(header.parentHash, number - 1);
  if (!parent) return eth::fail(eth::ErrorKind::UnknownAncestor, kErrUnknownAncestor);
  header.time = parent->time + config_.period;
  // A clock before 1970 is raised to 0, as a negative count would become a huge unsigned time.
  // With parent 100 and period 15 the header gets 115, or 130 if the clock already reads 130.
  auto nowSecs = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count()));
  if (header.time < nowSecs) header.time = nowSecs;
  return {};
}

void Clique::finalize(ChainHeaderReader& chain, Header& header, eth::state::StateDB& state,
                      const std::vector<eth::Transaction>&, const std::vector<Header>&) {
  // No block reward under proof of authority.
  header.root = state.intermediateRoot(chain.config().isEIP158(header.number));
  header.uncleHash = eth::kEmptyUncleHash;
}

Result<eth::Block> Clique::finalizeAndAssemble(ChainHeaderReader& chain, Header& header, eth::state::StateDB& state,
                                               const std::vector<eth::Transaction>& txs,
                                               const std::vector<Header>& uncles,
                                               const std::vector<eth::Receipt>& receipts) {
  // Must come first, as it sets the state root and uncle hash in the header the block is built
  // from. The uncles passed in are left out of the block.
  finalize(chain, header, state, txs, uncles);
  return eth::core::newBlock(header, txs, {}, receipts);
}

// Gives the difficulty this node's signer would have on top of parent; the time argument plays no
// part, and a failed snapshot yields no value.
std::optional<eth::uint256> Clique::calcDifficulty(ChainHeaderReader& chain, uint64_t, const Header& parent) {
  auto snap = snapshot(chain, parent.number, parent.hash());
  if (!snap) return std::nullopt;
  return CalcDifficulty(**snap, currentSigner());
}

// Signs at once but delivers later through results, from a background task. Success does not
// promise a block: a pause for lack of transactions or a recent signature also returns success,
// and then nothing is sent.
Result<void> Clique::seal(ChainHeaderReader& chain, const eth::Block& block,
                          std::shared_ptr<eth::consensus::SealResults> results, std::stop_token stop) {
  Header header = block.header;
  uint64_t number = header.number;
  if (number == 0) return eth::fail(errUnknownBlock);
  if (config_.period == 0 && block.transactions.empty()) {
    logger().Info("Sealing paused, waiting for transactions");
    return {};
  }
  eth::Address signer;
  SignerFn signFn;
  {
    // Copied out so that the signing function runs without holding lock_.
    std::shared_lock lk(lock_);
    signer = signer_;
    signFn = signFn_;
  }
  auto snapR = snapshot(chain, number - 1, header.parentHash);
  if (!snapR) return std::unexpected(snapR.error());
  const Snapshot& snap = **snapR;
  if (!snap.Signers.contains(signer)) return eth::fail(errUnauthorizedSigner);
  uint64_t limit = snap.Signers.size() / 2 + 1;
  for (const auto& [seen, recent] : snap.Recents) {
    // Below block limit any entry of this signer makes it wait; the first test also keeps the
    // subtraction from wrapping.
    if (recent == signer && (number < limit || seen > number - limit)) {
      logger().Info("Signed recently, must wait for others");
      return {};
    }
  }
  auto due = std::chrono::system_clock::time_point(std::chrono::seconds(header.time));
  // Negative when the slot has passed; the task then skips its wait.
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now());
  if (header.difficulty == eth::uint256(diffNoTurn)) {
    auto w = outOfTurnWiggle(snap.Signers.size(), [this](uint64_t n) { return randN(n); });
    delay += w.extra;
    logger().Debug("Out-of-turn signing requested", "wiggle rand ", w.rand, "delay", delay);
  }
  if (!signFn) return eth::fail("no signing account authorised");
  if (header.extra.size() < extraSeal) return eth::fail(errMissingSignature);
  // Signing happens before the wait, so its errors reach the caller directly and the block is
  // ready when its time comes.
  auto sig = signFn(signer, kMimetypeClique, encodeSigHeader(header));
  if (!sig) return std::unexpected(sig.error());
  if (sig->size() != extraSeal) return eth::fail("invalid signature length");
  std::copy(sig->begin(), sig->end(), header.extra.end() - extraSeal);
  logger().Debug("Waiting for slot to sign and propagate", "delay", delay);

  eth::Block sealed{std::move(header), block.transactions, block.uncles};
  startTask([this, sealed = std::move(sealed), results, stop, delay](std::stop_token own) mutable {
    std::mutex mu;
    std::condition_variable_any cv;
    // Joins two signals into one token for the wait: the task's own, raised by close, and the
    // caller's. A signal raised earlier still counts, since a stop callback then runs on
    // construction.
    std::stop_source cancel;
    std::stop_callback onOwn(own, [&] { cancel.request_stop(); });
    std::stop_callback onStop(stop, [&] { cancel.request_stop(); });
    if (delay.count() > 0) {
      // Nothing notifies cv: the wait ends at the delay or when either stop signal fires.
      std::unique_lock lk(mu);
      cv.wait_for(lk, cancel.get_token(), delay, [] { return false; });
    }
    if (cancel.stop_requested()) return;
    // Taken before the block is moved away, because the warning needs it.
    auto hash = SealHash(sealed.header);
    if (!results->trySend(std::move(sealed))) {
      logger().Warn("Sealing result is not read by miner", "sealhash", hash.hex());
    }
  });
  return {};
}

std::map<eth::Address, bool> Clique::Proposals() const {
  std::shared_lock lk(lock_);
  return proposals_;
}

// A later proposal for the same address replaces the earlier one. It stays until Discard, since
// prepare does not remove it after voting.
void Clique::Propose(const eth::Address& address, bool auth) {
  std::unique_lock lk(lock_);
  proposals_[address] = auth;
}

void Clique::Discard(const eth::Address& address) {
  std::unique_lock lk(lock_);
  proposals_.erase(address);
}

}  // namespace vyn::consensus::clique
