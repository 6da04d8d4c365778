/*
 * Implements the KeyValueStore interface on LevelDB. Keys and values cross into the library as
 * slices that borrow the caller's bytes, and library statuses come back as errors prefixed with
 * "leveldb: ". Impl holds the database together with the cache and filter it points to, so their
 * lifetimes are tied. Writes first check the read-only flag, which this class enforces itself.
 * Iterators own a library iterator and must be destroyed before the store.
 */
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include "eth/db/kv.hpp"

namespace eth::db {
namespace {

leveldb::Slice slice(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Borrows the slice's memory; for an iterator's key or value it holds only until that iterator
// moves or is destroyed.
BytesView view(const leveldb::Slice& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Error fromStatus(const leveldb::Status& s) { return Error("leveldb: " + s.ToString()); }

class LevelIterator final : public Iterator {
 public:
  LevelIterator(leveldb::Iterator* it, Bytes prefix, Bytes from) : it_(it), prefix_(std::move(prefix)), from_(std::move(from)) {}
  bool next() override {
    if (!started_) {
      started_ = true;
      // The first call seeks and does not step, so the entry at from_ itself is not skipped.
      it_->Seek(slice(from_));
    } else if (it_->Valid()) {
      it_->Next();
    }
    if (!it_->Valid()) return false;
    auto k = view(it_->key());
    // Keys sharing a prefix are adjacent in bytewise order, so the first mismatch at or after
    // from_ means no further match can follow.
    return k.size() >= prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), k.begin());
  }
  BytesView key() const override { return view(it_->key()); }
  BytesView value() const override { return view(it_->value()); }

 private:
  std::unique_ptr<leveldb::Iterator> it_;
  Bytes prefix_, from_;
  bool started_ = false;
};

}  // namespace

// Members are destroyed in reverse order, which would free filter and cache before db. The
// database still uses both while closing, so ~LevelDB resets db by hand first.
struct LevelDB::Impl {
  std::unique_ptr<leveldb::DB> db;
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  bool readOnly = false;
};

LevelDB::LevelDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LevelDB::~LevelDB() { impl_->db.reset(); }

Result<std::unique_ptr<LevelDB>> LevelDB::open(const std::string& path, const LevelDBOptions& opts) {
  auto impl = std::make_unique<Impl>();
  // Sizes are in MiB with a floor of 1: the default 16 gives 16 << 20 = 16777216 bytes, and 0 or a
  // negative number gives 1 MiB.
  impl->cache.reset(leveldb::NewLRUCache(size_t(std::max(opts.cacheMB, 1)) << 20));
  // Ten bits per key lets about 99 in 100 lookups of an absent key skip reading a table block.
  impl->filter.reset(leveldb::NewBloomFilterPolicy(10));
  impl->readOnly = opts.readOnly;
  leveldb::Options o;
  // A read-only open fails on a missing database and does not create an empty one.
  o.create_if_missing = !opts.readOnly;
  o.block_cache = impl->cache.get();
  o.filter_policy = impl->filter.get();
  o.max_open_files = opts.maxOpenFiles;
  // A larger memory table than the default 4 MiB: fewer, larger level-0 files, so a steady stream of block
  // writes triggers far less compaction work.
  o.write_buffer_size = size_t(std::max(opts.writeBufferMB, 1)) << 20;
  leveldb::DB* raw = nullptr;
  auto st = leveldb::DB::Open(o, path, &raw);
  if (!st.ok()) return std::unexpected(fromStatus(st));
  impl->db.reset(raw);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<LevelDB>(new LevelDB(std::move(impl)));
}

Result<std::optional<Bytes>> LevelDB::get(BytesView key) const {
  std::string v;
  auto st = impl_->db->Get(leveldb::ReadOptions(), slice(key), &v);
  // An absent key is a successful result holding nullopt, which callers can tell from a store
  // error and from an empty value.
  if (st.IsNotFound()) return std::optional<Bytes>();
  if (!st.ok()) return std::unexpected(fromStatus(st));
  return std::optional<Bytes>(Bytes(v.begin(), v.end()));
}

Result<bool> LevelDB::read(BytesView key, const std::function<void(BytesView)>& use) const {
  // An iterator's value lies in its table block (the cache's, or the mapped file's) or in the memory table, so
  // a value of megabytes is read without a copy, where Get would copy it twice.
  std::unique_ptr<leveldb::Iterator> it(impl_->db->NewIterator(leveldb::ReadOptions()));
  it->Seek(slice(key));
  if (!it->status().ok()) return std::unexpected(fromStatus(it->status()));
  // Seek stops at the first key not below the one asked for: with only "p1" stored, asking for "p"
  // lands on "p1", so equality must be tested.
  if (!it->Valid() || it->key() != slice(key)) return false;
  auto v = it->value();
  // The view points into memory held by the iterator, which lives until this function returns; use
  // must not keep it.
  use(BytesView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  return true;
}

Result<bool> LevelDB::has(BytesView key) const {
  // Goes through get, so the value is fetched and copied even though only its presence matters.
  auto r = get(key);
  if (!r) return std::unexpected(r.error());
  return r->has_value();
}

Result<void> LevelDB::put(BytesView key, BytesView value) {
  if (impl_->readOnly) return fail("leveldb: read-only");
  auto st = impl_->db->Put(leveldb::WriteOptions(), slice(key), slice(value));
  if (!st.ok()) return std::unexpected(fromStatus(st));
  return {};
}

Result<void> LevelDB::del(BytesView key) {
  if (impl_->readOnly) return fail("leveldb: read-only");
  auto st = impl_->db->Delete(leveldb::WriteOptions(), slice(key));
  if (!st.ok()) return std::unexpected(fromStatus(st));
  return {};
}

Result<void> LevelDB::write(const Batch& batch) {
  if (impl_->readOnly) return fail("leveldb: read-only");
  // The library applies a WriteBatch atomically and in order, so a put followed by a delete of the
  // same key leaves it absent.
  leveldb::WriteBatch wb;
  for (const auto& [k, v] : batch.ops()) {
    if (v)
      wb.Put(slice(k), slice(*v));
    else
      wb.Delete(slice(k));
  }
  auto st = impl_->db->Write(leveldb::WriteOptions(), &wb);
  if (!st.ok()) return std::unexpected(fromStatus(st));
  return {};
}

std::unique_ptr<Iterator> LevelDB::newIterator(BytesView prefix, BytesView start) const {
  // Prefix "p" and start "2" give the seek key "p2", while the prefix alone is kept to decide
  // where iteration ends.
  Bytes from(prefix.begin(), prefix.end());
  from.insert(from.end(), start.begin(), start.end());
  return std::make_unique<LevelIterator>(impl_->db->NewIterator(leveldb::ReadOptions()),
                                         Bytes(prefix.begin(), prefix.end()), std::move(from));
}

}  // namespace eth::db
