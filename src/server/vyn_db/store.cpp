/*
 * Keeps the shared database handle for the stores; after Close drops it, db() returns an error,
 * not a null pointer.
 */
#include "src/server/vyn_db/store.hpp"

#include "src/log/log.hpp"

namespace vyn::server::vyn_db {

Store::Store(Database db, const log::Log* lg) : db_(std::move(db)), log_(lg ? lg : &log::Default()) {}

void Store::Close() { db_.reset(); }

errors::Result<eth::db::KeyValueStore*> Store::db() const {
  if (!db_) return failText("database closed");
  return db_.get();
}

}  // namespace vyn::server::vyn_db
