#pragma once
// Key-value store interface with two implementations: in memory and LevelDB. Keys and values are bytes;
// iteration visits keys in ascending bytewise order, optionally restricted to a prefix.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"

namespace eth::db {

// Writes collected to be applied at once (atomically by stores that can).
class Batch {
 public:
  void put(BytesView key, BytesView value) {
    size_ += key.size() + value.size();
    ops_.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
  }
  void del(BytesView key) {
    size_ += key.size();
    ops_.push_back({Bytes(key.begin(), key.end()), std::nullopt});
  }
  size_t valueSize() const { return size_; }  // bytes queued so far
  size_t count() const { return ops_.size(); }
  void reset() {
    ops_.clear();
    size_ = 0;
  }
  const std::vector<std::pair<Bytes, std::optional<Bytes>>>& ops() const { return ops_; }

 private:
  std::vector<std::pair<Bytes, std::optional<Bytes>>> ops_;
  size_t size_ = 0;
};

class Iterator {
 public:
  virtual ~Iterator() = default;
  // Moves to the next entry (the first one on the first call); false at the end.
  virtual bool next() = 0;
  virtual BytesView key() const = 0;
  virtual BytesView value() const = 0;
};

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // Absent keys give std::nullopt; a store failure is an error.
  virtual Result<std::optional<Bytes>> get(BytesView key) const = 0;
  // Hands `use` the value of key where it lies, when the store can do so without copying it (a large value read
  // often); false when the key is absent. The view is valid only during the call.
  virtual Result<bool> read(BytesView key, const std::function<void(BytesView)>& use) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return false;
    use(**v);
    return true;
  }
  virtual Result<bool> has(BytesView key) const = 0;
  virtual Result<void> put(BytesView key, BytesView value) = 0;
  virtual Result<void> del(BytesView key) = 0;
  virtual Result<void> write(const Batch& batch) = 0;
  // Entries whose key starts with prefix, from the first key >= prefix + start.
  virtual std::unique_ptr<Iterator> newIterator(BytesView prefix = {}, BytesView start = {}) const = 0;
};

// Thread-safe in-memory store. Iterators see the entries as they were when created.
class MemoryDB final : public KeyValueStore {
 public:
  Result<std::optional<Bytes>> get(BytesView key) const override;
  Result<bool> has(BytesView key) const override;
  Result<void> put(BytesView key, BytesView value) override;
  Result<void> del(BytesView key) override;
  Result<void> write(const Batch& batch) override;
  std::unique_ptr<Iterator> newIterator(BytesView prefix = {}, BytesView start = {}) const override;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<Bytes, Bytes, std::less<>> map_;
};

struct LevelDBOptions {
  int cacheMB = 16;
  int maxOpenFiles = 500;
  int writeBufferMB = 32;  // memory table size (kept until written out as a level-0 file)
  bool readOnly = false;  // refuses writes ("leveldb: read-only")
};

// LevelDB under a folder (created when missing).
class LevelDB final : public KeyValueStore {
 public:
  static Result<std::unique_ptr<LevelDB>> open(const std::string& path, const LevelDBOptions& opts = {});
  ~LevelDB() override;
  Result<std::optional<Bytes>> get(BytesView key) const override;
  Result<bool> read(BytesView key, const std::function<void(BytesView)>& use) const override;
  Result<bool> has(BytesView key) const override;
  Result<void> put(BytesView key, BytesView value) override;
  Result<void> del(BytesView key) override;
  Result<void> write(const Batch& batch) override;
  std::unique_ptr<Iterator> newIterator(BytesView prefix = {}, BytesView start = {}) const override;

 private:
  struct Impl;
  explicit LevelDB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace eth::db
