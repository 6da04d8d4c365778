/*
 * Turns chain events into enriched rows for a sink. The factory at the end reads three argument
 * names and a list of events from the definition's JSON and builds one handler from them. For an
 * event, the handler reads those arguments from the "Data" map, looks up the matching context
 * record, adds the address and id members, settles a timestamp and moves the map into the sink.
 * The processor's workers can call one handler at the same time, so the only member that
 * HandleEvent itself changes is an atomic flag.
 */
#include "src/analytics/event_export.hpp"

#include <nlohmann/json.hpp>

#include "src/analytics/event_processor.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::analytics {
namespace {

namespace id = format::id;

// The order counts: the factory assigns the three pieces by position to the hash, address and
// timestamp names.
constexpr std::string_view kDefaultContextKeys = "contextHash,userAddress,request_timestamp";
constexpr std::string_view kDefaultEvents = "BaseContentFactory20200803.AccessRequest,BaseContent.AccessRequestV3";

class EventExportHandler final : public ExportHandler {
 public:
  EventExportHandler(std::shared_ptr<EventContextLookup> cxtLookup, EventContextConfig conf, std::shared_ptr<DataSink> sink,
                     std::vector<EventRef> refs)
      : cxtLookup_(std::move(cxtLookup)), cxtConfig_(std::move(conf)), sink_(std::move(sink)), eventRefs_(std::move(refs)) {}

  bool FilterLibrary(const eth::Address&) override { return true; }
  std::vector<EventRef> GetEventRefs() override { return eventRefs_; }
  errors::Err OnDone() override { return sink_->OnDone(); }

  errors::Err HandleEvent(server::trans::ChainClient& client, const eth::Address&, Map& event,
                          BlockTimeLookup& blockTimes) override {
    // Zero stands for "no request time yet", so a missing argument and a stored 0 both lead to the
    // block's time further down.
    uint64_t tsMillis = 0;
    if (Map* data = event["Data"].map()) {
      auto member = [&](const std::string& name) -> const Value* {
        auto it = data->find(name);
        return it == data->end() ? nullptr : &it->second;
      };
      const Value* tsv = member(cxtConfig_.CxtTimestampName);
      // Only a plain uint64_t is accepted. MakeEventMap turns an argument declared as uint256 into
      // a BigInteger whatever its value, so it counts as missing here.
      const uint64_t* ts = tsv ? tsv->getIf<uint64_t>() : nullptr;
      if (ts != nullptr) tsMillis = *ts;

      const Value* hv = member(cxtConfig_.CxtHashName);
      const eth::Hash* digest = hv ? hv->getIf<eth::Hash>() : nullptr;
      const eth::Address* parent = nullptr;
      if (const Value* v = member("libraryAddress")) parent = v->getIf<eth::Address>();
      if (parent == nullptr)
        if (const Value* v = member("parentAddress")) parent = v->getIf<eth::Address>();
      const Value* uv = member(cxtConfig_.CxtAddressName);
      const eth::Address* user = uv ? uv->getIf<eth::Address>() : nullptr;
      const bool complete = digest != nullptr && parent != nullptr && user != nullptr && ts != nullptr;
      // Copies: the members are rewritten below.
      const eth::Hash hash = digest ? *digest : eth::Hash();
      const eth::Address parentAddr = parent ? *parent : eth::Address(), userAddr = user ? *user : eth::Address();
      eth::Address object;
      const Value* cv = member("contentAddress");
      if (cv != nullptr && cv->getIf<eth::Address>() != nullptr) {
        object = *cv->getIf<eth::Address>();
      } else {
        // Without a typed "contentAddress" argument, the event's own "Address" is taken as the
        // object.
        const std::string* a = event["Address"].text();
        object = eth::HexToAddress(a ? *a : std::string());
      }

      if (complete) {
        // A failed lookup returns before anything is changed or written, so the processor counts
        // the event as failed and retries it in the next run. A null or empty record is no
        // failure: the row just goes without "Context".
        auto cxt = cxtLookup_->GetEventContext(hash, parentAddr, userAddr, tsMillis);
        if (!cxt) return cxt.error();
        if (*cxt && !(*cxt)->empty()) {
          Map record;
          for (auto& [k, v] : **cxt) record.emplace(k, Value(v));
          event["Context"] = Value(std::move(record));
        }
        (*data)[cxtConfig_.CxtHashName] = Value(util::encoding::Base64Encode(hash.view()));
      } else if (!warned_.exchange(true)) {
        const std::string* name = event["EventName"].text();
        log::Get("/tamrin/analytics")
            .Warn("FAILED to get context info from config'd event", "event_name", name ? *name : std::string("[UNKNOWN]"));
      }

      // One missing argument of the four blanks both the parent and the accessor, even if the
      // other was found. The object and its qid do not depend on that.
      event["parentAddress"] = complete ? Value(parentAddr) : Value();
      event["objectAddress"] = Value(object);
      event["accessorAddress"] = complete ? Value(userAddr) : Value();
      event["qid"] = Value(id::NewID(id::Q, object.view()).String());
    }

    if (tsMillis == 0) {
      const uint64_t* block = event["BlockNumber"].getIf<uint64_t>();
      if (block == nullptr)
        return errors::E("handle event", errors::K::Invalid, errors::Str("should not happen - event should always have block number"));
      if (auto known = blockTimes.get(*block)) {
        tsMillis = *known;
      } else {
        auto header = client.headerByNumber(*block);
        if (!header) return errors::E("handle event", errors::K::IO, errors::Str(header.error().message), "block", *block);
        // Header times are in seconds: 1600000000 becomes 1600000000000. The result is cached, so
        // other events of this block need no header read.
        tsMillis = header->time * 1000;
        blockTimes.put(*block, tsMillis);
      }
    }
    event[std::string(kTsMillisField)] = Value(tsMillis);
    return sink_->PutData(static_cast<int64_t>(tsMillis), std::move(event));
  }

 private:
  std::shared_ptr<EventContextLookup> cxtLookup_;
  EventContextConfig cxtConfig_;
  std::shared_ptr<DataSink> sink_;
  std::vector<EventRef> eventRefs_;
  // exchange returns the old value, so only the first incomplete event of this handler is logged.
  // Later ones are still exported, without a message.
  std::atomic<bool> warned_{false};
};

}  // namespace

errors::Result<std::shared_ptr<ExportHandler>> MakeEventExportHandler(const nlohmann::json& def,
                                                                      std::shared_ptr<DataSink> sink,
                                                                      std::shared_ptr<EventContextLookup> cxtLookup) {
  auto text = [&](const char* key, std::string_view dflt) {
    auto it = def.find(key);
    return it != def.end() && it->is_string() ? it->get<std::string>() : std::string(dflt);
  };
  const std::string keys = text("context_keys", kDefaultContextKeys);
  std::vector<std::string> names;
  // Pieces are kept as written, blanks included: "a, b,c" gives "a", " b" and "c".
  for (size_t start = 0;;) {
    const size_t comma = keys.find(',', start);
    names.push_back(keys.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (names.size() != 3)
    return std::unexpected(errors::E("make event export handler", errors::K::Invalid,
                                     errors::Str("invalid export context key definition. must be [hash name],[address name],[timestamp name]")));
  auto refs = ProcessEventRefList(text("export_events", kDefaultEvents));
  if (!refs) return std::unexpected(refs.error());
  // Refused here because HandleEvent uses the lookup without a null check.
  if (!cxtLookup)
    return std::unexpected(errors::E("make event export handler", errors::K::Invalid, "reason", "no context reader"));
  return std::make_shared<EventExportHandler>(std::move(cxtLookup), EventContextConfig{names[0], names[1], names[2]},
                                              std::move(sink), std::move(*refs));
}

}  // namespace vyn::analytics
