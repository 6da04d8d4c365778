#pragma once
// Test support for the stores: a LevelDB "vyn-data" in a temporary folder and a logger that keeps its lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "eth/common/test_fixtures.hpp"
#include "eth/db/kv.hpp"
#include "src/log/core/handlers/memory.hpp"
#include "src/log/log.hpp"

namespace vyn::server::vyn_db::testing {

class TempStore {
 public:
  TempStore() : dir_("vyn-data"), logs_(log::Config{.Level = "debug", .Handler = "memory"}) { open(); }
  // Closes the database and opens it again, as a restart does. Nothing else may hold it.
  void Reopen() {
    if (db.use_count() != 1) throw std::runtime_error("the database is still in use");
    db.reset();
    open();
  }
  const log::Log* lg() { return &logs_.Default(); }
  // How many lines with this message were logged.
  size_t logged(std::string_view msg) {
    auto* h = dynamic_cast<log::core::handlers::memory::Handler*>(logs_.Default().Handler().get());
    size_t n = 0;
    for (auto& e : h->Snapshot()) n += e.message == msg;
    return n;
  }
  std::shared_ptr<eth::db::KeyValueStore> db;

 private:
  void open() {
    auto d = eth::db::LevelDB::open((dir_.path() / "vyn-data").string());
    if (!d) throw std::runtime_error(d.error().message);
    db = std::shared_ptr<eth::db::KeyValueStore>(std::move(*d));
  }
  eth::testing::TempDir dir_;
  log::Registry logs_;
};

}  // namespace vyn::server::vyn_db::testing
