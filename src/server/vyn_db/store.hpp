#pragma once
// The node database "vyn-data": one key-value database shared by the stores of this package (content index,
// access-charge queue, OAuth bindings, typed metadata, signed calls taken). Every store prefixes its keys
// with 4 ASCII bytes:
//
//   "BIXX" < "CHAN" < "CHAQ" < "CHAX" < "CHNC" < "CHTX" < "CIDX" < "LETG" < "LIDX" < "METX" < "SCUS" < "XIDX"
//   < content ids
//
// The stores take no locks of their own unless they say so; single database operations are safe to run
// concurrently. Closing a store forgets its handle; the database itself is closed by its owner (the node
// container) once, after the last user.
#include <memory>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/db/kv.hpp"
#include "src/errors/errors.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::vyn_db {

using Database = std::shared_ptr<eth::db::KeyValueStore>;

inline constexpr size_t kPrefixLength = 4;

// The common part of the stores: the shared handle and the logger.
class Store {
 public:
  // lg: where the store logs; none: the process's default logger.
  explicit Store(Database db, const log::Log* lg = nullptr);
  // Forgets the handle; later operations fail with "database closed". A second call does nothing.
  void Close();
  const Database& handle() const { return db_; }

 protected:
  const log::Log& lg() const { return *log_; }
  // The handle, or the error of a closed store.
  errors::Result<eth::db::KeyValueStore*> db() const;

  Database db_;
  const log::Log* log_;
};

// A plain error with the given text.
inline std::unexpected<errors::Err> failText(std::string text) { return std::unexpected(errors::Str(std::move(text))); }
// The chain library's error as a plain error with the same text.
inline std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

// Key helpers.
inline eth::Bytes concat(std::string_view prefix, eth::BytesView a = {}, eth::BytesView b = {}, eth::BytesView c = {}) {
  eth::Bytes k;
  k.reserve(prefix.size() + a.size() + b.size() + c.size());
  k.insert(k.end(), prefix.begin(), prefix.end());
  k.insert(k.end(), a.begin(), a.end());
  k.insert(k.end(), b.begin(), b.end());
  k.insert(k.end(), c.begin(), c.end());
  return k;
}
inline eth::BytesView bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace vyn::server::vyn_db
