#pragma once
// For tests of block building: the miner's log lines, a chain with a block period whose engine hands a sealed block back at the
// block's time (as a signer with a period does), a validator sealing on it, and a follower that imports every
// block the validator seals by the import rules.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eth/engines/test_env.hpp"
#include "eth/miner/miner.hpp"

namespace eth::miner::testing {

// Collects the miner's log lines ("level message key=value ...").
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  core::LogFn fn() {
    return [this](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) {
      std::string line = std::string(level) + " " + std::string(msg);
      for (const auto& [k, v] : f) line += " " + k + "=" + v;
      std::lock_guard l(mu);
      lines.push_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return lines;
  }
};

// The consensus-free engine with a block period: a block's time is its parent's plus the period (or now when
// that is past), and its seal comes back at that time, or never once the stop signal fires.
class PeriodFaker : public engines::Faker {
 public:
  explicit PeriodFaker(uint64_t period) : period_(period) {}
  ~PeriodFaker() override {
    std::vector<std::jthread> sealers;
    {
      std::lock_guard l(mu_);
      sealers.swap(sealers_);
    }
    for (auto& t : sealers) t.request_stop();
  }
  Result<void> prepare(consensus::ChainHeaderReader& chain, Header& header) override {
    if (auto r = Faker::prepare(chain, header); !r) return r;
    auto parent = chain.getHeader(header.parentHash, header.number - 1);
    header.time = std::max(parent->time + period_, wallSeconds());
    return {};
  }
  Result<void> seal(consensus::ChainHeaderReader&, const Block& block, std::shared_ptr<consensus::SealResults> results,
                    std::stop_token stop) override {
    std::lock_guard l(mu_);
    sealers_.emplace_back([block, results, stop](std::stop_token own) {
      std::mutex mu;
      std::condition_variable_any cv;
      const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(block.header.time));
      std::unique_lock lk(mu);
      // Wakes on either stop signal; the block's time is the deadline.
      std::stop_callback onStop(stop, [&] { cv.notify_all(); });
      cv.wait_until(lk, own, at, [&] { return stop.stop_requested(); });
      if (!stop.stop_requested() && !own.stop_requested()) results->send(block, own);
    });
    return {};
  }
  static uint64_t wallSeconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

 private:
  uint64_t period_;
  std::mutex mu_;
  std::vector<std::jthread> sealers_;
};

// A test chain whose configuration has a Clique section of the given period, on a PeriodFaker, in store (null:
// in memory of its own).
inline std::unique_ptr<engines::testing::Env> periodEnv(uint64_t period, db::KeyValueStore* store = nullptr) {
  auto env = std::make_unique<engines::testing::Env>(store);
  core::Genesis g = env->genesis;
  g.config.clique = params::CliqueConfig{period, 30000, false};
  EXPECT_TRUE(core::setupGenesisBlock(*env->db, &g));
  env->chain->stop();
  env->engine = std::make_shared<PeriodFaker>(period);
  core::BlockChainOptions opts;
  opts.retryFutureBlocks = false;
  env->chain = std::move(*core::BlockChain::open(*env->db, env->engine, opts));
  return env;
}

// A validator sealing on a chain of the given period (its miner started with config) and a follower on the same
// genesis that imports every block the validator seals, as it is written. What each sealed block held and when
// it came is kept for the test. A validator in a store of its own (one an earlier validator sealed in) starts
// on the blocks the store holds: the follower imports those first, as the import of sealed blocks.
class ValidatorAndFollower {
 public:
  struct Sealed {
    Block block;
    std::chrono::steady_clock::time_point at;
  };

  ValidatorAndFollower(uint64_t period, Config config, core::TxPoolConfig poolConfig = {},
                       db::KeyValueStore* validatorStore = nullptr)
      : validator(periodEnv(period, validatorStore)), follower(periodEnv(period)), pool(poolConfig, *validator->chain) {
    for (uint64_t n = 1; n <= validator->chain->currentBlock().number(); ++n) {
      auto b = validator->chain->getBlockByNumber(n);
      auto r = b ? follower->chain->insertChain({*b}) : Result<size_t>(fail("missing"));
      if (!r) importErrors_.push_back("block " + std::to_string(n) + ": " + r.error().message);
    }
    heads_ = std::make_shared<event::Chan<core::ChainHeadEvent>>(1024);
    sub_ = validator->chain->subscribeChainHeadEvent(heads_);
    importer_ = std::jthread([this](std::stop_token st) {
      while (auto ev = heads_->recv(st)) {
        auto r = follower->chain->insertChain({ev->block});
        std::lock_guard l(mu_);
        if (!r) importErrors_.push_back("block " + std::to_string(ev->block.number()) + ": " + r.error().message);
        sealed_.push_back({ev->block, std::chrono::steady_clock::now()});
        cv_.notify_all();
      }
    });
    miner = std::make_unique<Miner>(std::move(config), *validator->chain, pool, *validator->engine);
    miner->start();
  }
  ~ValidatorAndFollower() {
    miner.reset();
    sub_->unsubscribe();
    importer_.request_stop();
    importer_.join();
    pool.stop();
  }

  // Waits (up to deadline) until pred holds for the blocks sealed so far (given to it: it must not call the
  // members that lock).
  bool waitFor(const std::function<bool(const std::vector<Sealed>&)>& pred,
               std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, deadline, [&] { return pred(sealed_); });
  }
  std::vector<Sealed> sealed() {
    std::lock_guard l(mu_);
    return sealed_;
  }
  // The block holding tx among sealed (none yet: nullopt).
  static std::optional<Sealed> holding(const std::vector<Sealed>& sealed, const Hash& tx) {
    for (const auto& s : sealed)
      for (const auto& t : s.block.transactions)
        if (t.hash() == tx) return s;
    return std::nullopt;
  }
  std::optional<Sealed> holding(const Hash& tx) {
    std::lock_guard l(mu_);
    return holding(sealed_, tx);
  }
  // Every block sealed imported on the follower, which stands on the validator's head (waited for: the last
  // head may still be on its way).
  ::testing::AssertionResult followerAgrees() {
    const Hash head = validator->chain->currentBlock().hash();
    waitFor([&](const std::vector<Sealed>& s) { return !s.empty() && s.back().block.hash() == head; });
    std::lock_guard l(mu_);
    if (!importErrors_.empty()) return ::testing::AssertionFailure() << importErrors_.front();
    if (sealed_.empty()) return ::testing::AssertionFailure() << "no block sealed";
    if (follower->chain->currentBlock().hash() != sealed_.back().block.hash())
      return ::testing::AssertionFailure() << "the follower stands at " << follower->chain->currentBlock().number()
                                           << ", the last sealed block is " << sealed_.back().block.number();
    return ::testing::AssertionSuccess();
  }
  // Block times of consecutive sealed blocks further apart than maxGap seconds (none: "").
  std::string gapsOver(uint64_t maxGap) {
    std::lock_guard l(mu_);
    std::string out;
    for (size_t i = 1; i < sealed_.size(); ++i) {
      const auto& a = sealed_[i - 1].block.header;
      const auto& b = sealed_[i].block.header;
      if (b.time > a.time + maxGap)
        out += " " + std::to_string(a.number) + "->" + std::to_string(b.number) + ": " + std::to_string(b.time - a.time) + " s";
    }
    return out;
  }

  std::unique_ptr<engines::testing::Env> validator, follower;
  core::TxPool pool;
  std::unique_ptr<Miner> miner;

 private:
  std::shared_ptr<event::Chan<core::ChainHeadEvent>> heads_;
  std::shared_ptr<event::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sealed> sealed_;
  std::vector<std::string> importErrors_;
  std::jthread importer_;
};

}  // namespace eth::miner::testing
