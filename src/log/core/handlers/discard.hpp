#pragma once
// A handler that drops every entry.
#include "src/log/core/logger.hpp"

namespace vyn::log::core::handlers::discard {

class Handler : public core::Handler {
 public:
  errors::Err HandleLog(const Entry&) override { return nullptr; }
};

// The shared instance.
const std::shared_ptr<Handler>& Default();

}  // namespace vyn::log::core::handlers::discard
