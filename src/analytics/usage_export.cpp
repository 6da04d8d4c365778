/*
 * Turns one commit event into a stream of finished usage rows. HandleEvent takes the object hash
 * from the event and hands the usage reader a callback; each record passes through procUsageMap,
 * which adds columns step by step, and then goes to the sink with its start time. The steps share
 * nothing but the row, and their order matters, since some remove or replace fields that others
 * read. MakeUsageExportHandler checks the definition and fills the handler before releasing it.
 * Token outcomes are the exception to per-row state: they sit in a process-wide cache behind a
 * mutex.
 */
#include "src/analytics/usage_export.hpp"

#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "eth/common/keccak.hpp"
#include "src/analytics/event_processor.hpp"
#include "src/analytics/usage_fields.hpp"
#include "src/auth/token_data_map.hpp"
#include "src/format/hash/hash.hpp"
#include "src/ipgeo/lookup.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/utc/utc.hpp"

namespace vyn::analytics {
namespace {

namespace id = format::id;
using json = nlohmann::json;

errors::Err fail(const std::string& text) { return errors::E("make usage export handler", errors::K::Invalid, errors::Str(text)); }

// Null stands for both a missing field and a field that is not a text, so callers treat the two
// alike. The pointer refers into the row and must not be used once that field is replaced or
// erased.
const std::string* textOf(const Row& row, std::string_view field) {
  auto it = row.find(field);
  return it == row.end() ? nullptr : it->second.text();
}

// Only the leading characters are compared, not the rest of the ID, and a bare prefix such as
// "iq__" is refused because the text must be longer than the prefix.
bool knownIdPrefix(std::string_view s) {
  // Built once, on first use, by asking all 256 code values for their prefix; codes without one
  // are left out. The transparent comparator lets a string_view be looked up without making a
  // string.
  static const std::set<std::string, std::less<>> prefixes = [] {
    std::set<std::string, std::less<>> out;
    for (int c = 0; c < 256; ++c)
      if (auto p = id::Code(static_cast<uint8_t>(c)).Prefix(); !p.empty()) out.emplace(p);
    return out;
  }();
  return s.size() > id::prefixLen && prefixes.contains(s.substr(0, id::prefixLen));
}

// Elements that are not texts are dropped without an error: ["a", 5, "b"] gives "a" and "b".
std::vector<std::string> textList(const json& j) {
  std::vector<std::string> out;
  for (const auto& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A member that is a list of texts, else the default.
std::vector<std::string> listOr(const json& obj, const char* key, const std::vector<std::string>& dflt) {
  // An empty array still counts as a list, so it replaces the default with no fields at all; a
  // member of another type leaves the default in place.
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? textList(*it) : dflt;
}

std::string textOr(const json& obj, const char* key, std::string dflt) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : dflt;
}

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Holds the settings of one export. A null ipGeo means that no location columns are added.
// Processing a record only reads these members.
class UsageExportHandler final : public ExportHandler {
 public:
  std::shared_ptr<DataSink> sink;
  std::vector<EventRef> eventRefs;
  std::shared_ptr<UsageDataLookup> usageLookup;
  eth::Address usageLibAddr;
  std::shared_ptr<ipgeo::LocationLookup> ipGeo;
  std::string ipInputField = "client_ip";
  std::vector<std::string> ipOutputFields = DefaultIpOutputFields();
  std::string uaInputField = "user_agent";
  std::vector<std::string> uaOutputFields = DefaultUaOutputFields();
  std::vector<std::string> sessionIDFields = {"client_ip", "user_agent"};
  std::shared_ptr<const useragent::Parser> uaParser;

  // Also runs when MakeUsageExportHandler gives up after the lookup was stored, so a failed check
  // closes the lookup too.
  ~UsageExportHandler() override {
    if (ipGeo) (void)ipGeo->Close();
  }

  bool FilterLibrary(const eth::Address& library) override { return library == usageLibAddr; }
  std::vector<EventRef> GetEventRefs() override { return eventRefs; }
  errors::Err OnDone() override { return sink->OnDone(); }

  errors::Err HandleEvent(server::trans::ChainClient&, const eth::Address& library, Map& event, BlockTimeLookup&) override {
    const std::string* addr = event["Address"].text();
    // The address of the committed object, not of its library, selects the partition that is read.
    const eth::Address partition = eth::HexToAddress(addr ? *addr : std::string());
    const Map* data = event["Data"].map();
    // Stays null when "Data" is missing or not a map, and when "objectHash" is missing or not a
    // text; all four cases end in the same error below.
    const std::string* objectHash = nullptr;
    if (data != nullptr)
      if (auto it = data->find("objectHash"); it != data->end()) objectHash = it->second.text();
    if (objectHash == nullptr)
      return errors::E("handle usage event", errors::K::Invalid, errors::Str("invalid event - must contain 'objectHash' field"));
    const uint64_t* block = event["BlockNumber"].getIf<uint64_t>();
    // An event without an unsigned block number is still exported, with no "block_number" column
    // in its rows.
    const std::optional<uint64_t> blockNumber = block ? std::optional<uint64_t>(*block) : std::nullopt;
    return usageLookup->GetUsageData(library, partition, *objectHash, [&](Row row) -> errors::Err {
      if (blockNumber) row["block_number"] = Value(*blockNumber);
      if (auto e = procUsageMap(row)) return e;
      // Dereferenced without a check because procUsageMap succeeds only when "start_time" is a
      // uint64_t. Moving or loosening that test would make this a null dereference.
      const uint64_t start = *row["start_time"].getIf<uint64_t>();
      row[std::string(kTsMillisField)] = Value(start);
      return sink->PutData(static_cast<int64_t>(start), std::move(row));
    });
  }

  // Completes one record in place. On an error the row may already hold some of the new columns,
  // so the caller drops it.
  errors::Err procUsageMap(Row& row) const {
    // A count of 2^63 or more does not fit a signed 64-bit integer and is set to 0, while 2^63 - 1
    // is kept.
    if (auto it = row.find("bytes_len"); it != row.end())
      if (const uint64_t* n = it->second.getIf<uint64_t>(); n != nullptr && *n >= (uint64_t(1) << 63)) it->second = Value(uint64_t(0));
    ProcessUrl(row);
    ExtractQid(row);
    if (ipGeo)
      if (auto e = AddGeoFields(row, *ipGeo, ipInputField, ipOutputFields)) return e;
    if (uaParser) AddUserAgentFields(row, *uaParser, uaInputField, uaOutputFields);
    // Runs after the location and user-agent steps, so session fields may name their columns, and
    // before ProcToken, so "token" would still give its raw text. "id" is already gone here and
    // would add nothing.
    ProcSessionId(sessionIDFields, row);
    // Tested before the token is decoded, so a record that is going to fail does not cost a
    // decode.
    auto st = row.find("start_time");
    if (st == row.end() || !st->second.is<uint64_t>())
      return errors::E("process usage record", errors::K::Invalid, errors::Str("expected 'start_time' field with type uint64"));
    ProcToken(row);
    return nullptr;
  }
};

errors::Result<std::shared_ptr<ipgeo::LocationLookup>> geoLookup(const ipgeo::GeoServiceConfig& conf) {
  auto l = ipgeo::NewLocationLookup(conf);
  if (!l) return std::unexpected(l.error());
  return *l;
}

}  // namespace

void ProcessUrl(Row& row) {
  const std::string* url = textOf(row, "url");
  if (url == nullptr) return;
  const size_t at = url->find("rep/playout");
  if (at == std::string::npos) return;
  std::vector<std::string> pieces;
  // Splits from "rep/playout" to the end and keeps empty pieces, so that each later piece stays at
  // its index.
  for (size_t start = at;;) {
    const size_t slash = url->find('/', start);
    pieces.push_back(url->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "rep/playout/default/hls-clear/video/720p/12.m4s" gives exactly seven pieces. With fewer there
  // is no segment, and no column is set at all.
  if (pieces.size() < 7) return;
  const char* names[] = {"playout_offering_id", "playout_drm", "playout_track", "playout_format"};
  // Pieces 0 and 1 are "rep" and "playout", so the names start at piece 2. An empty piece skips
  // its own column only: in "default//audio/stereo/7" the DRM is left out and the track is still
  // "audio".
  for (int i = 0; i < 4; ++i)
    if (!pieces[size_t(i) + 2].empty()) row[names[i]] = Value(pieces[size_t(i) + 2]);
  std::string_view seg = pieces[6];
  seg = seg.substr(0, seg.find('.'));
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
  // The whole text before the first dot must be a number that fits: "12.m4s" gives 12, while
  // "init.m4s", "12a" or an overflowing number sets no column.
  if (ec == std::errc() && end == seg.data() + seg.size() && !seg.empty()) row["playout_segment_num"] = Value(n);
}

// The first source that yields an ID wins, and an unusable one falls through to the next. A row
// may end up without "qid".
void ExtractQid(Row& row) {
  if (const std::string* i = textOf(row, "id"); i != nullptr && knownIdPrefix(*i)) {
    row["qid"] = Value(*i);
  } else if (const std::string* h = textOf(row, "hash"); h != nullptr && !h->empty() && [&] {
               // Parsing is part of the condition, so a hash that does not parse, or that carries
               // no ID, lets the URL be tried.
               auto parsed = format::hash::FromString(*h);
               if (!parsed || !*parsed || (*parsed)->ID.IsNil()) return false;
               row["qid"] = Value((*parsed)->ID.String());
               return true;
             }()) {
  } else if (const std::string* u = textOf(row, "url"); u != nullptr && u->find("q/iq__") != std::string::npos) {
    // Skips the "q/" of the match, so the copied text begins with "iq__".
    const size_t from = u->find("q/iq__") + 2;
    const size_t slash = u->find('/', from);
    // An ID that runs to the end of the URL without a closing slash is not taken.
    if (slash != std::string::npos) {
      const std::string q = u->substr(from, slash - from);
      if (knownIdPrefix(q)) row["qid"] = Value(q);
    }
  }
  // Comes last because the ID text above points into this field, and happens even when "id" was
  // not used.
  row.erase("id");
}

void ProcSessionId(const std::vector<std::string>& fields, Row& row) {
  // Texts are joined in list order with nothing between them, so reordering the fields changes the
  // session ID. If none is present, the digest of the empty text is used and "sessionID" is still
  // set.
  std::string joined;
  for (const auto& f : fields)
    if (const std::string* t = textOf(row, f)) joined += *t;
  const auto digest = eth::keccak256(std::string_view(joined));
  row["sessionID"] = Value(util::encoding::Base58Encode(util::encoding::BytesView(digest.data(), 20)));
}

namespace {

// What a token gives a row: the text that replaces it and the identity fields.
struct TokenFields {
  // Either the processed mark or the error text; the raw token is not put here.
  std::string token;
  std::optional<std::string> addr;
  std::optional<uint64_t> iat;
};

// Does not fail: a token that cannot be decoded gives an error text and no identity fields.
TokenFields decodeTokenFields(const std::string& token) {
  TokenFields f;
  auto m = auth::DecodeTokenDataMap(token);
  if (!m) {
    std::string text = errors::NoTraceText(m.error());
    // Limits the message to 100 bytes, so the whole replacement is at most 109 with "[ERROR: " and
    // "]".
    if (text.size() > 100) text.resize(100);
    f.token = "[ERROR: " + text + "]";
    return f;
  }
  auto sub = m->find("Subject");
  const std::string* subject = sub == m->end() ? nullptr : sub->second.getIf<std::string>();
  auto ea = m->find("EthAddr");
  const std::string* ethAddr = ea == m->end() ? nullptr : ea->second.getIf<std::string>();
  // A non-empty subject is preferred, and the address is used only without one. Lower-casing gives
  // the same identity for differently cased spellings.
  if (subject != nullptr && !subject->empty()) f.addr = lowerText(*subject);
  else if (ethAddr != nullptr) f.addr = lowerText(*ethAddr);
  if (auto iat = m->find("IssuedAt"); iat != m->end())
    if (const auto* t = iat->second.as<utc::UTC>(); t != nullptr && !t->IsZero()) f.iat = static_cast<uint64_t>(t->Unix());
  f.token = "[PROCESSED]";
  return f;
}

// Every segment request of a playout session carries the same token, and decoding one costs more than the
// rest of the record, so the outcomes of recent tokens are kept (the whole set is dropped when it is full).
class TokenCache {
 public:
  static constexpr size_t kMax = 1024;
  // Returns a copy, so a later clear cannot invalidate a result in use. Failed decodes are kept
  // like successful ones.
  TokenFields get(const std::string& token) {
    {
      std::lock_guard lk(mtx_);
      if (auto it = m_.find(token); it != m_.end()) return it->second;
    }
    // Decoded without the lock so that other threads can go on. Two threads may decode the same
    // new token at once; emplace then keeps the entry that came first.
    TokenFields f = decodeTokenFields(token);
    std::lock_guard lk(mtx_);
    // With 1024 entries present the map is emptied, and the token being added becomes the first of
    // the new set.
    if (m_.size() >= kMax) m_.clear();
    m_.emplace(token, f);
    return f;
  }

 private:
  std::mutex mtx_;
  std::unordered_map<std::string, TokenFields> m_;
};

}  // namespace

void ProcToken(Row& row) {
  const std::string* token = textOf(row, "token");
  if (token == nullptr || token->empty()) return;
  // One cache serves every handler in the process.
  static TokenCache cache;
  TokenFields f = cache.get(*token);
  if (f.addr) row["auth_addr"] = Value(std::move(*f.addr));
  if (f.iat) row["auth_iat"] = Value(*f.iat);
  // Written last, since this assignment replaces the text that the token pointer refers to.
  row["token"] = Value(std::move(f.token));
}

// Every failure returns before the handler is handed out, so callers never get a partly configured
// one.
errors::Result<std::shared_ptr<ExportHandler>> MakeUsageExportHandler(const json& def, std::shared_ptr<DataSink> sink,
                                                                      std::shared_ptr<UsageDataLookup> usageLookup,
                                                                      const id::ID& usageLibrary) {
  auto h = std::make_shared<UsageExportHandler>();
  h->sink = std::move(sink);
  h->usageLookup = std::move(usageLookup);
  if (!h->usageLookup) return std::unexpected(fail("no usage reader"));
  // The library is compared as an address when events are filtered, so its ID must have exactly
  // the length of one.
  if (usageLibrary.Bytes().size() != eth::Address::kLength)
    return std::unexpected(errors::E("make usage export handler", errors::K::Invalid, "reason", "invalid library ID",
                                     "id", usageLibrary.String()));
  h->usageLibAddr = eth::BytesToAddress(usageLibrary.Bytes());
  auto refs = ProcessEventRefList("CommitPending");
  if (!refs) return std::unexpected(refs.error());
  h->eventRefs = std::move(*refs);

  // An "ip_config" object takes precedence, and "ipstack_config" is then not looked at. With
  // neither, rows get no location columns.
  if (auto ip = def.find("ip_config"); ip != def.end() && ip->is_object()) {
    auto gs = ip->find("geo_service");
    if (gs == ip->end() || !gs->is_object()) return std::unexpected(fail("no 'geo_service' config found"));
    ipgeo::GeoServiceConfig conf;
    conf.InitDefaults();
    if (auto e = conf.Overlay(*gs)) return std::unexpected(fail("failed to load 'geo_service' config: " + errors::NoTraceText(e)));
    auto l = geoLookup(conf);
    if (!l) return std::unexpected(l.error());
    h->ipGeo = *l;
    h->ipInputField = textOr(*ip, "input_field", h->ipInputField);
    h->ipOutputFields = listOr(*ip, "output_fields", h->ipOutputFields);
  } else if (auto is = def.find("ipstack_config"); is != def.end() && is->is_object()) {
    auto key = is->find("access_key");
    if (key == is->end() || !key->is_string())
      return std::unexpected(fail("when 'ipstack_config' is configured, 'access_key' is required"));
    ipgeo::GeoServiceConfig conf;
    // Called before the type and key are set, so that those two have the last word.
    conf.InitDefaults();
    conf.Type = "ipstack";
    conf.IPStack.APIKey = key->get<std::string>();
    auto l = geoLookup(conf);
    if (!l) return std::unexpected(l.error());
    h->ipGeo = *l;
    // One real lookup at setup makes a bad key fail here and not during the export. The
    // "ip_config" branch makes no such trial.
    auto probe = h->ipGeo->FindLocationProps(kIpStackProbeAddress);
    if (!probe)
      return std::unexpected(fail("ipstack config check failed (querying " + std::string(kIpStackProbeAddress) +
                                  "): " + errors::NoTraceText(probe.error())));
    // A lookup can succeed and still carry no data, so an empty continent is treated as a failure
    // as well.
    if (probe->value.ContinentName.empty())
      return std::unexpected(fail("ipstack config check returned empty result - likely API key problem"));
    h->ipInputField = textOr(*is, "input_field", h->ipInputField);
    h->ipOutputFields = listOr(*is, "output_fields", h->ipOutputFields);
  }

  h->uaInputField = textOr(def, "ua_input_field", h->uaInputField);
  h->uaOutputFields = listOr(def, "ua_output_fields", h->uaOutputFields);
  h->sessionIDFields = listOr(def, "session_id_fields", h->sessionIDFields);
  auto parser = useragent::Parser::Shared();
  if (!parser) return std::unexpected(parser.error());
  h->uaParser = *parser;
  return std::shared_ptr<ExportHandler>(h);
}

}  // namespace vyn::analytics
