/*
 * Reads context records, usage records and object metadata from content nodes for the export
 * handlers, all through FabricEthHandler. The context and usage readers go from a chain address to
 * its tenant, from the tenant to a library, and then open a handler on that library. A context
 * part is parsed whole and cached by its hash, while usage records are passed on one at a time as
 * they are read. Record values are turned into row values by RowFromRecord.
 */
#include "src/analytics/fabric_readers.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/format/link/values.hpp"
#include "src/log/log.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::analytics {
namespace {

namespace id = format::id;

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/analytics");
  return l;
}

// Picks the conversion by the type the value holds. Lists and maps are converted recursively, and
// a null list, map or custom pointer becomes an empty Value. Byte strings stay bytes; other custom
// values, and types with no branch of their own, become their text.
Value fromRecordValue(const errors::Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, int64_t> || std::is_same_v<X, uint64_t> ||
                             std::is_same_v<X, double> || std::is_same_v<X, std::string>) {
          return Value(x);
        } else if constexpr (std::is_same_v<X, errors::ListPtr>) {
          if (!x) return Value();
          List out;
          out.reserve(x->size());
          for (const auto& e : *x) out.push_back(fromRecordValue(e));
          return Value(std::move(out));
        } else if constexpr (std::is_same_v<X, errors::MapPtr>) {
          if (!x) return Value();
          return Value(RowFromRecord(*x));
        } else if constexpr (std::is_same_v<X, errors::CustomPtr>) {
          if (!x) return Value();
          if (auto* b = dynamic_cast<const errors::CustomOf<format::link::ByteString>*>(x.get()))
            return Value(FixedBytes{b->value.data});
          return Value(x->text());
        } else {
          return Value(errors::Value(x).text());
        }
      },
      v.storage());
}

// Reads until the reader reports 0 bytes, which marks the end. An error discards what was read so
// far, so a caller never gets a truncated text as if it were whole.
errors::Result<std::string> readAll(const client::api::Reader& r) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = r(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

// Calls fromRecordValue, which calls back here for nested maps, so a map inside a record becomes a
// row inside the row.
Row RowFromRecord(const errors::Map& rec) {
  Row row;
  for (const auto& [k, v] : rec) row.emplace(k, fromRecordValue(v));
  return row;
}

// Expects one JSON object per line, with string values only. The last newline is optional: for
// "a\nb" the second line runs to the end of the text. An empty line in between is an error, and
// the first bad line fails the whole set.
errors::Result<ContextRecordSet> UnmarshalContextData(std::string_view text) {
  static const auto fail = errors::Template("unmarshal context data", errors::K::Invalid);
  ContextRecordSet out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // Checked on the raw text, before a JSON tree is built from it, so a line nested too deeply is
    // refused with its own reason.
    if (!eth::jsonDepthWithin(line)) return std::unexpected(fail("reason", eth::nestingError()));
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(fail("reason", "line is not a JSON object"));
    std::map<std::string, std::string> record;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) return std::unexpected(fail("reason", "value is not a string", "key", it.key()));
      record.emplace(it.key(), it->get<std::string>());
    }
    auto key = record.find("_cxt_key");
    if (key == record.end()) {
      const eth::Bytes bytes(line.begin(), line.end());
      return std::unexpected(fail(errors::Str("read context data without key: " + PlainText(Value(FixedBytes{bytes})))));
    }
    auto ck = ethutils::ContextKey::FromString(key->second);
    if (!ck) return std::unexpected(ck.error());
    // Only the text is cleared. The _cxt_key entry itself stays in the record, with an empty
    // value.
    key->second.clear();
    // When two lines have the same context key, the later one wins.
    out.insert_or_assign(*ck, std::move(record));
  }
  return out;
}

// ---- context reader

ContextDataHandler::ContextDataHandler(DataHandlerSettings settings, LibraryOfTenant mapTenantIdToContextLibId)
    : s_(std::move(settings)), mapTenantIdToContextLibId_(std::move(mapTenantIdToContextLibId)) {
  // Entries are shared pointers to const sets, so a set a caller is still using outlives its
  // removal from the cache.
  cache_ = util::lru::Cache<std::string, std::shared_ptr<const ContextRecordSet>>::New(kCacheParts).WithMode(
      util::lru::Modes.Decoupled);
}

// Has three outcomes besides a found record: an error when the tenant or library cannot be
// resolved, the handler not opened or the part not parsed; an empty map when the part could not be
// read; and nullopt when the part was read but holds nothing for this user and time.
errors::Result<std::optional<std::map<std::string, std::string>>> ContextDataHandler::GetEventContext(
    const eth::Hash& contextHash, const eth::Address& parent, const eth::Address& user, uint64_t tsMillis) {
  // The hash alone is the key. The parent and time of the event that causes the load decide which
  // tenant and partition are read; later events with the same hash reuse that set.
  const std::string key = util::encoding::Base64Encode(contextHash.view());
  auto got = cache_.GetOrCreate(key, [&]() -> errors::Result<std::shared_ptr<const ContextRecordSet>> {
    auto tenant = s_.resolveTenantId(s_.spaceId, parent);
    if (!tenant) return std::unexpected(tenant.error());
    auto lib = mapTenantIdToContextLibId_(s_.spaceId, *tenant);
    if (!lib) return std::unexpected(lib.error());
    auto h = fabric::FabricEthHandler::OpenFabricContextReader(s_.kmsTransMan, s_.spaceId, *tenant, *lib, s_.kmsId,
                                                              s_.authorizer, s_.fabricUrl);
    if (!h) return std::unexpected(h.error());
    const std::string partition = fabric::makeTargetPartitionKey(fabric::ContextPartitionPrefix, tsMillis);
    // Counted before the read, so failed attempts are included and cache hits are not.
    reads_.fetch_add(1);
    auto reader = (*h)->ReadContextData(partition, contextHash.view());
    std::string text;
    errors::Err readErr = reader ? nullptr : reader.error();
    if (reader) {
      auto all = readAll(*reader);
      if (all) text = std::move(*all);
      else readErr = all.error();
    }
    // A failure to open the part and a failure halfway through it are treated alike: logged, then
    // answered with a null set instead of an error, so the export can go on without the context.
    if (readErr) {
      lg().Warn("could not load CONTEXT DATA - returning null value", "partition", partition, "context hash", key,
                "error", errors::NoTraceText(readErr));
      return std::shared_ptr<const ContextRecordSet>();  // no record for any event of this digest
    }
    auto set = UnmarshalContextData(text);
    if (!set) return std::unexpected(set.error());
    return std::make_shared<const ContextRecordSet>(std::move(*set));
  });
  if (!got) return std::unexpected(got.error());
  const auto& set = got->value;
  if (!set) return std::map<std::string, std::string>();
  // The time is part of the key, so a record matches only at exactly the same millisecond.
  auto it = set->find(ethutils::ContextKey{user, tsMillis});
  if (it == set->end()) return std::nullopt;
  return it->second;
}

// ---- metadata reader

FabricMetaReader::FabricMetaReader(const DataHandlerSettings& s)
    : adapter_(std::make_shared<fabric::FabricEthHandler>(s.kmsTransMan, s.spaceId, s.kmsId, s.authorizer, s.fabricUrl)) {}

// An empty value from the adapter becomes an absent one. The error is returned beside the values,
// so keys that were read remain usable. If the adapter gives 2 values for 3 keys, the third stays
// absent.
MetaValues FabricMetaReader::ReadMetaData(const id::ID& library, const id::ID& object, const std::string& versionHash,
                                          const std::vector<std::string>& keys) {
  auto [values, err] = adapter_->ReadMetaData(library, object, versionHash, keys);
  MetaValues out;
  out.err = err;
  out.values.resize(keys.size());
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (!values[i].empty()) out.values[i] = std::string(values[i].begin(), values[i].end());
  return out;
}

// ---- usage reader

UsageDataHandler::UsageDataHandler(DataHandlerSettings settings, LibraryOfTenant mapTenantIdToUsageLibId)
    : s_(std::move(settings)), mapTenantIdToUsageLibId_(std::move(mapTenantIdToUsageLibId)) {}

// Opens a handler for each call and keeps no records, so memory use does not grow here with the
// size of the part.
errors::Err UsageDataHandler::GetUsageData(const eth::Address& library, const eth::Address& partition,
                                           const std::string& partHash, const std::function<errors::Err(Row)>& onRow) {
  auto tenant = s_.resolveTenantId(s_.spaceId, library);
  if (!tenant) return tenant.error();
  auto lib = mapTenantIdToUsageLibId_(s_.spaceId, *tenant);
  if (!lib) return lib.error();
  // An empty library would make the adapter create one: the export only reads.
  if (lib->IsNil()) return errors::E("get usage data", errors::K::NotExist, errors::Str("tenant has no usage library: " + tenant->String()));
  auto h = fabric::FabricEthHandler::MakeFabricUsageHandler(s_.kmsTransMan, s_.spaceId, *tenant, *lib, s_.kmsId,
                                                           s_.authorizer, s_.fabricUrl);
  if (!h) return h.error();
  // The callback's error is returned to the reading loop, which is how a handler that cannot take
  // a row ends the reading.
  return (*h)->ReadUsageData(partition, partHash, [&](errors::Map& rec) { return onRow(RowFromRecord(rec)); });
}

}  // namespace vyn::analytics
