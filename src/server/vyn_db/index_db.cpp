/*
 * Keeps an index of spaces, libraries and content objects in a key-value store, next to a JSON
 * record for each content object, marks for deleted addresses and a change tag for each library.
 * Index keys join a prefix, the parent's address, a zero byte and the child's address, so one
 * prefix walk lists a parent's children in key order. Writers check the ID types, look up the
 * entry, and then store or delete it; content changes also renew the library's tag, which lets a
 * reader skip an unchanged listing. The steps of one operation are separate store calls, not one
 * batch, so their order matters.
 */
#include "src/server/vyn_db/index_db.hpp"

#include <random>

#include "src/log/log.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::server::vyn_db {

namespace id = format::id;
namespace hash = format::hash;
using eth::Bytes;
using eth::BytesView;

namespace {

constexpr size_t kPayload = 20;

// Checks the payload length as well as the type, because index keys are cut apart at fixed offsets
// and another length would shift them.
bool isContractId(const id::ID& x, id::Code c) { return x.code() == c && x.Bytes().size() == kPayload; }

id::ID idOf(id::Code c, BytesView payload) { return id::NewID(c, payload); }

std::string toText(BytesView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

errors::Result<Meta> parseMeta(BytesView value) {
  Meta m;
  // PutLibrary stores an entry with an empty value, so an empty value means no metadata and is not
  // a parse error.
  if (value.empty()) return m;
  auto j = util::jsonutil::Parse(toText(value));
  if (!j) return failText(j.error());
  if (!j->is_object()) return failText("json: cannot unmarshal " + std::string(j->type_name()) + " into map");
  for (auto& [k, v] : j->items()) {
    if (!v.is_string()) return failText("json: cannot unmarshal " + std::string(v.type_name()) + " into string");
    m[k] = v.get<std::string>();
  }
  return m;
}

std::string metaJSON(const Meta& m) {
  util::jsonutil::Json j = util::jsonutil::Json::object();
  for (auto& [k, v] : m) j[k] = v;
  return *util::jsonutil::Marshal(j);
}

uint32_t randomTag() {
  // Each thread has its own generator, so no lock is needed. The mask keeps the tag within 31
  // bits.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng() & 0x7fffffffu;
}

// Up to max ids under the prefix from the key `from` on (a key inside the prefix, or empty for the first).
template <class Fn>
void walk(const eth::db::KeyValueStore& db, BytesView prefix, BytesView start, Fn&& fn) {
  auto it = db.newIterator(prefix, start);
  while (it->next())
    if (!fn(it->key(), it->value())) break;
}

}  // namespace

// Stands for "no library given": UpdateContentInfo keeps the stored library when it receives this
// ID. It is built once, on first use, and shared by reference.
const id::ID& unknownID() {
  static const id::ID u(Bytes{0});
  return u;
}

// Passed by PutContent, which has no hash to record for the object. It is built once and shared,
// so callers must not change it.
const hash::Ref& unknownHash() {
  static const hash::Ref h = [] {
    auto x = std::make_shared<hash::Hash>();
    x->ID = unknownID();
    return hash::Ref(x);
  }();
  return h;
}

namespace {
// A null reference does not count as unknown. UpdateContentInfo treats it as a real value, which
// can replace a stored hash.
bool isUnknownHash(const hash::Ref& h) { return h && h->Type.Code == hash::UNKNOWN; }
}  // namespace

// Fields without a value are left out rather than written as null; UnmarshalJSON leaves a field at
// its default when its key is absent, so both forms read back alike.
std::string ContentInfo::MarshalJSON() const {
  util::jsonutil::Json j = util::jsonutil::Json::object();
  if (!LID.String().empty()) j["lid"] = LID.String();
  if (!QID.String().empty()) j["qid"] = QID.String();
  if (!hash::IsNil(Latest)) j["latest"] = hash::String(Latest);
  return *util::jsonutil::Marshal(j);
}

errors::Result<ContentInfo> ContentInfo::UnmarshalJSON(std::string_view json) {
  auto j = util::jsonutil::Parse(json);
  if (!j) return failText(j.error());
  if (!j->is_object()) return failText("json: cannot unmarshal " + std::string(j->type_name()) + " into ContentInfo");
  ContentInfo ci;
  for (auto& [k, v] : j->items()) {
    if (v.is_null()) continue;
    // This check comes before the key is looked at, so an unknown key is ignored only when its
    // value is a string or null; a number under it fails the whole record.
    if (!v.is_string()) return failText("json: cannot unmarshal " + std::string(v.type_name()) + " into " + k);
    auto s = v.get<std::string>();
    if (k == "lid" || k == "qid") {
      auto x = id::Parse(s);
      if (!x) return std::unexpected(x.error());
      (k == "lid" ? ci.LID : ci.QID) = *x;
    } else if (k == "latest") {
      auto h = hash::FromString(s);
      if (!h) return std::unexpected(h.error());
      ci.Latest = *h;
    }
  }
  return ci;
}

// The type of the parent picks the prefix: a library lists content, a space lists libraries. Any
// other type would leave the prefix empty, so the methods here check the type before calling.
Bytes IndexDB::makeIdxKeyPrefix(const id::ID& parent) {
  std::string_view prefix;
  if (parent.code() == id::QLib)
    prefix = CobjIdxPrefix;
  else if (parent.code() == id::QSpace)
    prefix = LibIdxPrefix;
  static const uint8_t zero = 0;
  return concat(prefix, parent.Bytes(), BytesView(&zero, 1));
}

// Splits a key by position: bytes 0-3 are the prefix, 4-23 the parent, 24 the zero byte and 25-44
// the child. The key holds bare addresses without type codes, so the caller names both types to
// match the prefix it walked.
errors::Result<std::pair<id::ID, id::ID>> IndexDB::crackIdxKey(BytesView key, id::Code parent, id::Code child) {
  if (key.size() != idxKeyLength)
    return failText("invalid key size: expected " + std::to_string(idxKeyLength) + ", actual " +
                    std::to_string(key.size()));
  return std::pair{idOf(parent, key.subspan(4, kPayload)), idOf(child, key.subspan(25, kPayload))};
}

// Shared start of the library writers: checks the types, opens the store, builds the key and
// reports whether the entry is there. Once it succeeds, callers use db_ directly, since db() has
// already been checked here.
errors::Result<std::pair<Bytes, bool>> IndexDB::putLibPreamble(const id::ID& space, const id::ID& lib) {
  // Identifiers of contracts carry a 20-byte address: anything else would write a key that no walk can read.
  if (!isContractId(space, id::QSpace) || !isContractId(lib, id::QLib))
    return failText("invalid keys types for library - expected qspace and qlib");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  Bytes key = makeIdxKeyPrefix(space);
  key.insert(key.end(), lib.Bytes().begin(), lib.Bytes().end());
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  return std::pair{std::move(key), *has};
}

// True means a new entry was written. False covers both an entry that was already there and a
// failed write, which shows only in the log. Here validate does no more than silence the warning
// about an existing entry.
errors::Result<bool> IndexDB::PutLibrary(const id::ID& space, const id::ID& lib, bool validate) {
  auto pre = putLibPreamble(space, lib);
  if (!pre) return std::unexpected(pre.error());
  auto& [key, exists] = *pre;
  if (exists) {
    if (!validate) lg().Warn("library put found existing entry", "space id", space.String(), "library id", lib.String());
    return false;
  }
  if (auto ok = db_->put(key, {}); !ok) {
    lg().Error("failed to PUT LIBRARY object", "error", ok.error().message, "space ID", space.String(), "library ID",
               lib.String());
    return false;
  }
  return true;
}

// Merges the given pairs into the stored ones and writes only when something differs. With {a:1}
// stored, {a:1, b:2} writes both pairs and returns true, while {a:1} alone writes nothing and
// returns false. Keys missing from the argument are kept, so this cannot remove one.
errors::Result<bool> IndexDB::PutLibraryMeta(const id::ID& space, const id::ID& lib, const Meta& meta) {
  auto pre = putLibPreamble(space, lib);
  if (!pre) return std::unexpected(pre.error());
  auto& [key, exists] = *pre;
  Meta stored;
  if (exists) {
    auto v = db_->get(key);
    if (!v) return failEth(v.error());
    if (*v) {
      auto m = parseMeta(**v);
      if (!m) return std::unexpected(m.error());
      stored = std::move(*m);
    }
  } else {
    // Writing metadata would create the missing entry, so an address marked as deleted is turned
    // away first.
    auto deleted = CheckAddressDeleted(eth::BytesToAddress(lib.Bytes()));
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) return false;
  }
  bool changed = false;
  for (auto& [k, v] : meta) {
    auto it = stored.find(k);
    if (it == stored.end() || it->second != v) {
      stored[k] = v;
      changed = true;
    }
  }
  // This also means that empty metadata does not create an entry for a library that has none.
  if (!changed) return false;
  auto js = metaJSON(stored);
  if (auto ok = db_->put(key, bytesOf(js)); !ok) {
    lg().Error("failed to PUT LIBRARY metadata", "error", ok.error().message, "space ID", space.String(),
               "library ID", lib.String(), "meta bytes", js.size());
    return false;
  }
  return true;
}

// Walks the libraries of all spaces in key order, which groups them by space. A malformed key or
// metadata value ends the walk with an error, whereas a visitor that returns false ends it early
// with success.
errors::Result<void> IndexDB::VisitAllLibraries(const LibraryVisitor& visit) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto it = (*d)->newIterator(bytesOf(LibIdxPrefix));
  while (it->next()) {
    auto ids = crackIdxKey(it->key(), id::QSpace, id::QLib);
    if (!ids) return std::unexpected(ids.error());
    auto meta = parseMeta(it->value());
    if (!meta) return std::unexpected(meta.error());
    auto more = visit(ids->first, ids->second, *meta);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return {};
}

// Adds the object to the library's index and then makes sure its content record exists and names
// this library. For a new entry the result is true; for an existing one it tells whether the
// content record changed.
errors::Result<bool> IndexDB::PutContent(const id::ID& lib, const id::ID& qid, const eth::Hash& block, bool validate) {
  if (!isContractId(lib, id::QLib) || !isContractId(qid, id::Q))
    return failText("invalid keys types for content - expected qlib and qid");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  Bytes key = makeIdxKeyPrefix(lib);
  key.insert(key.end(), qid.Bytes().begin(), qid.Bytes().end());
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  if (*has) {
    if (!validate) lg().Warn("content put found existing entry", "library id", lib.String(), "content id", qid.String());
    ++cntContentDup_;
    // The content record is still checked, because the index entry and the record are written
    // separately and the entry can be there without the record.
    return UpdateContentInfo(qid, lib, unknownHash(), block, validate);
  }
  // With validate set, an object marked as deleted is not indexed again. The check applies only to
  // new entries, as existing ones have already returned above.
  if (validate) {
    auto deleted = CheckAddressDeleted(eth::BytesToAddress(qid.Bytes()));
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) return false;
  }
  ++cntContentPut_;
  if (auto ok = (*d)->put(key, {}); !ok) {
    lg().Error("failed to PUT CONTENT object", "error", ok.error().message, "library ID", lib.String(), "content ID",
               qid.String());
    return false;
  }
  // Only an error matters here: the index entry is new, so the answer is true even if the content
  // record needed no change.
  auto upd = UpdateContentInfo(qid, lib, unknownHash(), block, validate);
  if (!upd) return std::unexpected(upd.error());
  return true;
}

// Takes the object out of the index and leaves a deletion mark, so that a later PutContent with
// validate refuses it. ForgetContent removes the same data without leaving a mark.
errors::Result<bool> IndexDB::RemoveContent(const id::ID& lib, const id::ID& qid, const eth::Hash& block,
                                            bool validate) {
  if (!isContractId(lib, id::QLib) || !isContractId(qid, id::Q))
    return failText("invalid keys types for content - expected qlib and qid: " + lib.String() + ", " + qid.String());
  auto d = db();
  if (!d) return std::unexpected(d.error());
  Bytes key = makeIdxKeyPrefix(lib);
  key.insert(key.end(), qid.Bytes().begin(), qid.Bytes().end());
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  if (!*has) {
    if (!validate)
      lg().Warn("content remove found no existing entry", "library id", lib.String(), "content id", qid.String());
    return false;
  }
  if (auto ok = (*d)->del(key); !ok) {
    lg().Error("failed to REMOVE object", "error", ok.error().message, "library ID", lib.String(), "content ID",
               qid.String());
    return failEth(ok.error());
  }
  ++cntContentRemove_;
  const uint8_t code = id::Q;
  // The mark is keyed by the bare address, which is all that CheckAddressDeleted needs to find it;
  // the value records the type of ID that was deleted.
  if (auto ok = (*d)->put(concat(DelPrefix, qid.Bytes()), BytesView(&code, 1)); !ok) {
    lg().Error("failed to PUT DELETE object", "error", ok.error().message, "library ID", lib.String(), "content ID",
               qid.String());
    return failEth(ok.error());
  }
  (void)(*d)->del(bytesOf(qid.String()));
  (void)updateLibEtag(lib, block);
  return true;
}

// Undoes a put as if the object had never been indexed: no mark is written, so a validated
// PutContent may add it again.
errors::Result<bool> IndexDB::ForgetContent(const id::ID& lib, const id::ID& qid, const eth::Hash& block) {
  if (!isContractId(lib, id::QLib) || !isContractId(qid, id::Q))
    return failText("invalid keys types for content - expected qlib and qid");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  Bytes key = makeIdxKeyPrefix(lib);
  key.insert(key.end(), qid.Bytes().begin(), qid.Bytes().end());
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  if (!*has) return false;
  if (auto ok = (*d)->del(key); !ok) return failEth(ok.error());
  if (auto ok = (*d)->del(bytesOf(qid.String())); !ok) return failEth(ok.error());
  (void)updateLibEtag(lib, block);
  return true;
}

// Deletes just the library's own entry together with the metadata in it. Content entries, the
// library's tag and deletion marks are left alone.
errors::Result<bool> IndexDB::ForgetLibrary(const id::ID& space, const id::ID& lib) {
  auto pre = putLibPreamble(space, lib);
  if (!pre) return std::unexpected(pre.error());
  auto& [key, exists] = *pre;
  if (!exists) return false;
  if (auto ok = db_->del(key); !ok) return failEth(ok.error());
  return true;
}

// Removes the mark that RemoveContent leaves, after which validated writes for this address go
// through again. False means there was no mark.
errors::Result<bool> IndexDB::ClearDeleted(const eth::Address& addr) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  Bytes key = concat(DelPrefix, addr.view());
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  if (!*has) return false;
  if (auto ok = (*d)->del(key); !ok) return failEth(ok.error());
  return true;
}

// Merges a library and a latest hash into the content record, creating the record if needed. The
// unknown ID and the unknown hash each mean "leave that field alone", so a caller can update one
// without knowing the other. Returns true only when the record was written.
errors::Result<bool> IndexDB::UpdateContentInfo(const id::ID& qid, const id::ID& lib, const hash::Ref& latest,
                                                const eth::Hash& block, bool validate) {
  auto cur = GetContentInfo(qid);
  if (!cur) return std::unexpected(cur.error());
  ContentInfo ci;
  bool changed = false;
  if (*cur) {
    ci = std::move(**cur);
    if (lib != unknownID() && lib != ci.LID) {
      ci.LID = lib;
      changed = true;
    }
    // Compares the hashes themselves, not the pointers, so an equal hash held in another object
    // does not cause a write or a new tag.
    if (!isUnknownHash(latest) && !hash::Equal(latest.get(), ci.Latest.get())) {
      ci.Latest = latest;
      changed = true;
    }
  } else {
    if (lib != unknownID()) ci.LID = lib;
    ci.QID = qid;
    if (!isUnknownHash(latest)) ci.Latest = latest;
    changed = true;
  }
  if (!changed) {
    if (!validate)
      lg().Warn("content info already up-to-date", "qid", qid.String(), "lid", ci.LID.String(), "latest",
                hash::String(ci.Latest));
    return false;
  }
  // Checked after the comparison, so an unchanged record costs no extra lookup, and before the
  // write, so a late update cannot bring back the record of a deleted object.
  if (validate) {
    auto deleted = CheckAddressDeleted(eth::BytesToAddress(qid.Bytes()));
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) return false;
  }
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto js = ci.MarshalJSON();
  if (auto ok = (*d)->put(bytesOf(qid.String()), bytesOf(js)); !ok) {
    lg().Error("failed to write content info", "error", ok.error().message, "library ID", ci.LID.String(),
               "content ID", qid.String(), "hash", hash::String(ci.Latest));
    return failEth(ok.error());
  }
  // The tag is renewed after the record is stored, so a reader that sees the new tag also finds
  // the new record. A record without a library has no tag to renew.
  if (!ci.LID.IsNil()) {
    if (auto ok = updateLibEtag(ci.LID, block); !ok) return std::unexpected(ok.error());
  }
  return true;
}

// Has three outcomes: an error if the store or the JSON fails, an empty optional if there is no
// record, and otherwise the record. The key is the ID's text form, unlike the binary index keys.
errors::Result<std::optional<ContentInfo>> IndexDB::GetContentInfo(const id::ID& qid) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto v = (*d)->get(bytesOf(qid.String()));
  if (!v) return failEth(v.error());
  if (!*v) return std::optional<ContentInfo>{};
  auto ci = ContentInfo::UnmarshalJSON(toText(**v));
  if (!ci) return std::unexpected(ci.error());
  return std::optional<ContentInfo>(std::move(*ci));
}

errors::Result<bool> IndexDB::CheckAddressDeleted(const eth::Address& addr) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto has = (*d)->has(concat(DelPrefix, addr.view()));
  if (!has) return failEth(has.error());
  return *has;
}

errors::Result<void> IndexDB::updateLibEtag(const id::ID& lib, const eth::Hash& block) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  // The block hash alone would repeat when a library changes twice in one block; the random tail
  // makes the two tags differ in all but rare cases.
  std::string etag = block.hex() + "-" + std::to_string(randomTag());
  if (auto ok = (*d)->put(concat(LibETagPrefix, lib.Bytes()), bytesOf(etag)); !ok) {
    lg().Error("failed to update library etag", "error", ok.error().message, "lid", lib.String());
    return failEth(ok.error());
  }
  lg().Debug("updated library etag", "lid", lib.String(), "etag", etag);
  return {};
}

// Returns up to max libraries of a space, starting at the marker. The page's next is the full key
// of the first entry not returned, and is meant to come back as the marker: with A, B, C and max
// 2, the first call gives A, B and the key of C, and the second starts at C.
errors::Result<IndexDB::LibraryPage> IndexDB::GetLibraries(const id::ID& space, const std::optional<Bytes>& marker,
                                                           int max) {
  if (space.code() != id::QSpace) return failText("invalid id type for query - qspace required");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  const Bytes prefix = makeIdxKeyPrefix(space);
  Bytes start;
  if (marker) {
    const Bytes& m = *marker;
    if (m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin())) {
      // The iterator takes its start relative to the prefix, so the 25 prefix bytes are cut off
      // and, for a full 45-byte key, the 20 address bytes remain.
      start.assign(m.begin() + prefix.size(), m.end());
    } else if (!std::lexicographical_compare(prefix.begin(), prefix.end(), m.begin(), m.end())) {
      // The marker sorts before the space's entries: start at the first one.
    } else {
      return LibraryPage{};  // the marker lies past the space's entries
    }
  }
  LibraryPage page;
  std::optional<errors::Err> err;
  walk(**d, prefix, start, [&](BytesView key, BytesView) {
    // Tested before adding, so the entry that finds the page full becomes next. A max of zero or
    // less gives no IDs, but still gives the first key.
    if (page.ids.size() >= size_t(std::max(max, 0))) {
      page.next = Bytes(key.begin(), key.end());
      return false;
    }
    auto ids = crackIdxKey(key, id::QSpace, id::QLib);
    if (!ids) {
      // The callback can only say whether to go on, so the error is carried out through err and
      // returned after the walk.
      err = ids.error();
      return false;
    }
    page.ids.push_back(ids->second);
    return true;
  });
  if (err) return std::unexpected(*err);
  return page;
}

// Walks the library twice: first over all entries to count them and find the key at the offset,
// then from that key to collect the page. With 5 entries, offset 3 and max 10, total is 5 and the
// page holds the fourth and fifth. The cost therefore grows with the size of the library, not of
// the page.
errors::Result<ContentPage> IndexDB::listContent(const id::ID& lib, uint64_t offset, uint64_t max) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  const Bytes prefix = makeIdxKeyPrefix(lib);
  ContentPage page;
  std::optional<Bytes> startKey;
  walk(**d, prefix, {}, [&](BytesView key, BytesView) {
    if (page.total == offset) startKey = Bytes(key.begin() + prefix.size(), key.end());
    ++page.total;
    return true;
  });
  // The offset is at or past the end: the page has no IDs but still reports the total.
  if (!startKey) return page;
  std::optional<errors::Err> err;
  walk(**d, prefix, *startKey, [&](BytesView key, BytesView) {
    if (page.ids.size() >= max) return false;
    auto ids = crackIdxKey(key, id::QLib, id::Q);
    if (!ids) {
      err = ids.error();
      return false;
    }
    page.ids.push_back(ids->second);
    return true;
  });
  if (err) return std::unexpected(*err);
  return page;
}

errors::Result<ContentPage> IndexDB::GetContentObjs(const id::ID&, const id::ID& lib, uint64_t offset, uint64_t max) {
  if (lib.code() != id::QLib) return failText("invalid id type for query - library required");
  return listContent(lib, offset, max);
}

errors::Result<ContentPage> IndexDB::GetContentObjsIfModified(const id::ID&, const id::ID& lib, uint64_t offset,
                                                              uint64_t max, bool includeLatest,
                                                              const std::string& etag) {
  if (lib.code() != id::QLib) return failText("invalid id type for query - library required");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  // Read before the listing on purpose: if the library changes in between, the caller gets the
  // older tag and its next request lists again. The other order could pair a new tag with old
  // entries.
  auto stored = (*d)->get(concat(LibETagPrefix, lib.Bytes()));
  if (!stored) return failEth(stored.error());
  std::string current = *stored ? toText(**stored) : std::string();
  if (current == etag) {
    ContentPage p;
    p.etag = etag;
    // This page carries neither IDs nor a total; the caller is expected to go on using what it
    // already has.
    p.notModified = true;
    return p;
  }
  auto page = listContent(lib, offset, max);
  if (!page) return std::unexpected(page.error());
  page->etag = current;
  if (includeLatest) {
    for (auto& q : page->ids) {
      auto ci = GetContentInfo(q);
      // Pushes one element for each ID, so latest[i] belongs to ids[i]. A missing or unreadable
      // record gives null instead of failing the whole page.
      page->latest.push_back(ci && *ci ? (*ci)->Latest : nullptr);
    }
  }
  return page;
}

}  // namespace vyn::server::vyn_db
