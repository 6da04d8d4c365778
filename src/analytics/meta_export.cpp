/*
 * Exports one row for each content object of the listed libraries. MakeMetaExportHandler checks a
 * definition and compiles its computed fields once; ExecuteMetadataExportDefs then asks each
 * handler for its libraries, lists their objects and queues one HandleObject call per object on a
 * worker pool. HandleObject reads the metadata, evaluates the compiled expressions over it and
 * passes the row to the sink. A shared flag stops the remaining work once the content node no
 * longer answers, and the sinks are finished only after the pool has stopped.
 */
#include "src/analytics/meta_export.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "src/analytics/cel/env.hpp"
#include "src/analytics/cel/parse_rat.hpp"
#include "src/analytics/workpool.hpp"
#include "src/client/api/http_client.hpp"
#include "src/log/log.hpp"

namespace vyn::analytics {
namespace {

using json = nlohmann::json;

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/analytics");
  return l;
}

// The failure of an object whose content node could not be reached (see HandleObject).
bool unreachable(const errors::Err& e) {
  // Both parts are needed: HandleObject puts a UrlError as the direct cause under the kind
  // Unavailable, so an Unavailable failure with another cause does not end the whole run.
  auto r = errors::asError(e);
  return r && errors::Is(e, errors::K::Unavailable) && std::dynamic_pointer_cast<client::api::UrlError>(r->Cause());
}

errors::Err failure(const std::string& text) { return errors::E("meta export", errors::K::Invalid, errors::Str(text)); }

// A JSON element in its plain text form (numbers are read as 64-bit floats).
std::string plain(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number()) return PlainText(Value(j.get<double>()));
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_null()) return "<nil>";
  if (j.is_array()) {
    std::string s = "[";
    for (size_t i = 0; i < j.size(); ++i) s += (i ? " " : "") + plain(j[i]);
    return s + "]";
  }
  // Keys come out sorted, because json keeps its objects in key order: {"b":true,"a":null} gives
  // map[a:<nil> b:true].
  std::string s = "map[";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    s += (first ? "" : " ") + it.key() + ":" + plain(it.value());
    first = false;
  }
  return s + "]";
}

Value toValue(const cel::Val& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cel::Null>) return Value();
        else if constexpr (std::is_same_v<T, cel::Bytes>) return Value(FixedBytes{{x.data.begin(), x.data.end()}});
        else if constexpr (std::is_same_v<T, std::shared_ptr<const cel::ValList>>) {
          List l;
          for (const auto& e : *x) l.push_back(toValue(e));
          return Value(std::move(l));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const cel::ValMap>>) {
          Map m;
          // Export maps are keyed by text, so keys of other types are converted; if two keys have
          // the same text, the later value stays.
          for (const auto& [k, e] : *x) m[PlainText(toValue(k))] = toValue(e);
          return Value(std::move(m));
        } else {
          return Value(x);
        }
      },
      v.storage());
}

struct Calc {
  std::string field;
  cel::Program program;
};

// One instance serves many pool tasks at once: HandleObject only reads the members and keeps its
// row and variables local, so it takes no lock of its own.
class MetaExportHandler final : public DataExportHandler {
 public:
  MetaExportHandler(std::shared_ptr<MetaDataLookup> reader, std::shared_ptr<DataSink> sink, std::vector<std::string> keys,
                    std::vector<std::string> ids, std::vector<Calc> calcs)
      : reader_(std::move(reader)), sink_(std::move(sink)), metaKeys_(std::move(keys)), exportIds_(std::move(ids)),
        calcs_(std::move(calcs)) {
    for (const auto& k : metaKeys_) fields_.push_back(FieldName(k));
  }

  errors::Result<std::vector<format::id::ID>> GetTargetIds() override {
    std::vector<format::id::ID> out;
    for (const auto& s : exportIds_) {
      auto id = format::id::Parse(s);
      if (!id) return std::unexpected(id.error());
      out.push_back(std::move(*id));
    }
    return out;
  }

  errors::Err HandleObject(const format::id::ID& library, const format::id::ID& object) override {
    Row row;
    // Without a reader each value is absent and the error says so, which still yields a row with
    // the ids, the time and "errors".
    MetaValues got = reader_ ? reader_->ReadMetaData(library, object, "", metaKeys_)
                             : MetaValues{std::vector<std::optional<std::string>>(metaKeys_.size()), failure("no metadata reader")};
    // A content node that stopped answering, or that cannot be reached at all, is no answer about the
    // object: no row, the object fails.
    if (errors::Is(got.err, errors::K::Timeout))
      return errors::E("export metadata", got.err, "library", library.String(), "object", object.String());
    if (std::dynamic_pointer_cast<client::api::UrlError>(got.err))
      return errors::E("export metadata", errors::K::Unavailable, got.err, "reason", "content node cannot be reached",
                       "library", library.String(), "object", object.String());
    cel::Activation vars;
    for (size_t i = 0; i < metaKeys_.size(); ++i) {
      const std::optional<std::string> v = i < got.values.size() ? got.values[i] : std::nullopt;
      if (v) {
        // Only the lowered copy is compared, so NULL is left out as well, while the row keeps the
        // text as read. A JSON string "null" still has its quotes here and is kept.
        std::string low = *v;
        for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (low != "null") {
          row[fields_[i]] = Value(*v);
          vars[fields_[i]] = cel::Val(*v);
        }
      } else {
        row["errors"] = Value("ERROR: " + errors::message(got.err));
      }
    }
    // Expressions see only the metadata values, not each other's results. One that fails is logged
    // and costs the row just its own field.
    for (const auto& c : calcs_) {
      auto r = c.program.Eval(vars);
      if (!r) {
        lg().Warn("calc field execution failure", "calc field", c.field, "error", r.error());
        continue;
      }
      row[c.field] = toValue(*r);
    }
    // Set after the computed fields, so a calc named libid, qid or like the time field cannot
    // replace these values.
    row["libid"] = Value(library.String());
    row["qid"] = Value(object.String());
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    row[std::string(kTsMillisField)] = Value(static_cast<uint64_t>(now));
    // The same time goes into the row and to the sink, so the day the sink derives from it agrees
    // with the field.
    return sink_->PutData(now, std::move(row));
  }

  errors::Err OnDone() override { return sink_->OnDone(); }

 private:
  std::shared_ptr<MetaDataLookup> reader_;
  std::shared_ptr<DataSink> sink_;
  std::vector<std::string> metaKeys_, fields_, exportIds_;
  std::vector<Calc> calcs_;
};

}  // namespace

std::string FieldName(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '/') c = '_';
  return s;
}

errors::Result<std::shared_ptr<DataExportHandler>> MakeMetaExportHandler(const json& def, std::shared_ptr<DataSink> sink,
                                                                         std::shared_ptr<MetaDataLookup> reader) {
  auto fields = def.find("export_fields");
  if (fields == def.end() || !fields->is_array())
    return std::unexpected(failure("invalid export definition - missing 'export_fields' or type is not []string"));
  auto ids = def.find("export_ids");
  if (ids == def.end() || !ids->is_array())
    return std::unexpected(failure("invalid export definition - missing 'export_ids' or type is not []string"));
  std::vector<std::string> keys, idTexts;
  // Elements that are not texts are taken by their plain form instead of being refused. Ids are
  // parsed later, in GetTargetIds, so a malformed one fails the run rather than this call.
  for (const auto& f : *fields) keys.push_back(plain(f));
  for (const auto& i : *ids) idTexts.push_back(plain(i));

  std::vector<Calc> calcs;
  if (auto c = def.find("export_calcs"); c != def.end() && c->is_object()) {
    // A calc named like a metadata path would overwrite that field's value in the row, so a
    // definition with price as both is refused.
    for (auto it = c->begin(); it != c->end(); ++it)
      for (const auto& k : keys)
        if (it.key() == k) return std::unexpected(failure("invalid field and calc definitions - redundant output field name: " + k));
    cel::Env env = cel::Env::Standard();
    env.Function(cel::kParseRat, cel::ParseRatOverload());
    // HandleObject binds its variables under the same FieldName, so an expression has to write
    // public/name as public_name.
    for (const auto& k : keys) env.Variable(FieldName(k), cel::Type::String_());
    for (auto it = c->begin(); it != c->end(); ++it) {
      const std::string field = FieldName(it.key());
      if (!it->is_string()) return std::unexpected(failure("calc value for field '" + field + "' is not a string"));
      auto ast = env.Compile(it->get<std::string>());
      if (!ast) return std::unexpected(failure("got compile error for calc field '" + field + "': " + ast.error().String()));
      auto prg = env.MakeProgram(std::move(*ast));
      if (!prg) return std::unexpected(failure(prg.error()));
      calcs.push_back(Calc{field, std::move(*prg)});
    }
  }
  return std::make_shared<MetaExportHandler>(std::move(reader), std::move(sink), std::move(keys), std::move(idTexts),
                                             std::move(calcs));
}

errors::Err ExecuteMetadataExportDefs(const std::vector<TenantExportDef>& defs, const ObjectsOfLibrary& objects) {
  std::atomic<int64_t> submitted{0}, failed{0}, notFound{0};
  std::atomic<bool> gaveUp{false};
  std::mutex firstMu;
  errors::Err first;  // the first object that could not be exported, with its cause
  WorkerPool pool(PoolSize());  // after the counters: an early return joins it before they go
  for (const auto& def : defs) {
    auto targets = def.DataHandler->GetTargetIds();
    if (!targets) return targets.error();  // the pool finishes what was submitted as it goes
    for (const auto& target : *targets) {
      if (target.code() != format::id::QLib)
        return failure("only library ID's are (currently) supported for export: " + target.String());
      auto objs = objects(target);
      if (!objs) return objs.error();
      lg().Info("got objects for processing", "target ID", target.String(), "cnt objects", objs->size());
      for (const auto& obj : *objs) {
        auto handler = def.DataHandler;
        // The handler, library and object are copied because the loop moves on before the task
        // runs; the counters are references and must outlive the pool.
        pool.Submit([handler, target, obj, &failed, &notFound, &firstMu, &first, &gaveUp] {
          // Once the content node has stopped answering, the objects still queued are not tried.
          if (gaveUp) {
            // Skipped objects count as failed: if 100 are submitted, 10 succeed, the next one
            // times out and the other 89 are skipped, the report says 90 of 100.
            ++failed;
            return;
          }
          if (auto e = handler->HandleObject(target, obj)) {
            ++failed;
            if (errors::message(e).find("item does not exist") != std::string::npos) ++notFound;
            std::lock_guard lk(firstMu);
            const bool silent = errors::Is(e, errors::K::Timeout);
            // exchange lets just one task log the end of the run, even if several time out
            // together. Its error replaces an earlier ordinary failure in first, and later
            // failures leave it alone.
            if ((silent || unreachable(e)) && !gaveUp.exchange(true)) {
              lg().Error(silent ? "content node does not answer - giving up the metadata export"
                                : "content node cannot be reached - giving up the metadata export",
                         "library", target.String(), "object", obj.String(), "error", errors::NoTraceText(e));
              first = e;  // the reason the run stops
            }
            if (!first) first = errors::E("export metadata", e, "library", target.String(), "object", obj.String());
          }
        });
        ++submitted;
      }
    }
  }
  // Below, first is read without its lock and the sinks are finished, so no task may still be
  // running by then.
  pool.Stop();
  errors::Err last;
  // The loop goes on after a failure, so one sink that cannot finish does not keep the others from
  // writing out their pending rows.
  for (const auto& def : defs)
    if (auto e = def.DataHandler->OnDone()) last = e;
  lg().Info("processed metadata items", "COUNT proc", submitted.load());
  // Failed objects outweigh a sink's finishing failure, which is returned only if no object
  // failed.
  if (failed > 0) {
    lg().Warn("got errors processing metadata", "COUNT errors", failed.load(), "COUNT not found", notFound.load(),
              "first error", errors::NoTraceText(first));
    // Rows that could not be written are a failed export, whatever else went through.
    return errors::E("export metadata", errors::K::IO, "reason",
                     std::to_string(failed.load()) + " of " + std::to_string(submitted.load()) +
                         " objects could not be exported",
                     first);
  }
  return last;
}

}  // namespace vyn::analytics
