#pragma once
// A logger that keeps its lines, for tests that check what was logged.
#include <string>
#include <string_view>
#include <vector>

#include "src/log/core/handlers/memory.hpp"
#include "src/log/log.hpp"

namespace vyn::tests::chainsim {

class MemoryLog {
 public:
  MemoryLog() : reg_(log::Config{.Level = "debug", .Handler = "memory"}) {}
  const log::Log* lg() { return &reg_.Default(); }
  std::vector<log::core::Entry> entries() {
    return dynamic_cast<log::core::handlers::memory::Handler*>(reg_.Default().Handler().get())->Snapshot();
  }
  size_t count(std::string_view msg) {
    size_t n = 0;
    for (auto& e : entries()) n += e.message == msg;
    return n;
  }
  // The text of a field of the last line with this message ("<none>" when there is none).
  std::string field(std::string_view msg, std::string_view name) {
    std::string out = "<none>";
    for (auto& e : entries())
      if (e.message == msg) out = e.fields.Get(name).text();
    return out;
  }

 private:
  log::Registry reg_;
};

}  // namespace vyn::tests::chainsim
