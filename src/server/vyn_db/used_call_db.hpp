#pragma once
// UsedCallDB: the signed calls the node has taken, kept in "vyn-data" for as long as their time stamps can
// still be accepted, so that a call taken before a restart is known after it.
//
//   "SCUS" stamp(8) call(32)   44 bytes   empty
//
// stamp: the whole second of the call's time stamp in milliseconds, big-endian with the sign bit flipped, so
// that records sort by it and the expired ones come first: dropping them never reads the others.
#include <array>
#include <cstdint>
#include <functional>

#include "src/server/vyn_db/store.hpp"

namespace vyn::server::vyn_db {

inline constexpr std::string_view usedCallPrefix = "SCUS";

class UsedCallDB : public Store {
 public:
  using Store::Store;
  using CallKey = std::array<uint8_t, 32>;
  // The most expired records one write drops; the rest go with the next ones.
  static constexpr size_t kDropPerWrite = 4096;

  // Records a call under its stamp and, in the same write, drops records stamped before dropBefore.
  errors::Result<void> Put(const CallKey& call, int64_t stampMillis, int64_t dropBefore);
  // Visits the records stamped at or after dropBefore in stamp order, and drops the others (and any record
  // of another length under the prefix).
  using Visitor = std::function<void(const CallKey& call, int64_t stampMillis)>;
  errors::Result<void> Load(int64_t dropBefore, const Visitor& visit);

  static eth::Bytes makeKey(const CallKey& call, int64_t stampMillis);
};

}  // namespace vyn::server::vyn_db
