#pragma once
// A handler that keeps every entry in memory (for tests and inspection). It holds on to entries, so its
// logger never recycles them.
#include <mutex>
#include <vector>

#include "src/log/core/logger.hpp"

namespace vyn::log::core::handlers::memory {

class Handler : public core::Handler {
 public:
  errors::Err HandleLog(const Entry& e) override {
    std::lock_guard g(mu_);
    Entries.push_back(e);
    return nullptr;
  }
  bool Asynchronous() const override { return true; }
  // A copy of the entries so far.
  std::vector<Entry> Snapshot() const {
    std::lock_guard g(mu_);
    return Entries;
  }

  mutable std::mutex mu_;
  std::vector<Entry> Entries;  // guarded by mu_
};

inline std::shared_ptr<Handler> New() { return std::make_shared<Handler>(); }

}  // namespace vyn::log::core::handlers::memory
