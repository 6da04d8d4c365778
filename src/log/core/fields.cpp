/*
 * Holds the named values of a log entry and builds them from the loose arguments of a log call.
 * ParseArgs walks the arguments and makes new fields through newField, which passes each value
 * through Convert, while ready-made fields are shared by pointer. Field records are const, so
 * lists can share them without copying. The JSON writers go through the list in insertion order
 * and keep repeated names, and UnmarshalJSON appends fields read back from an object.
 */
#include "src/log/core/fields.hpp"

#include <algorithm>

#include "eth/common/nesting.hpp"
#include "src/errors/errors.hpp"
#include "src/format/structured/tree.hpp"
#include "src/util/jsonutil/gofmt.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::log::core {

// Values are stored as given; Convert is applied only on the way through ParseArgs.
Fields::Fields(std::initializer_list<std::pair<std::string, errors::Value>> kv) {
  list_.reserve(kv.size());
  for (const auto& [k, v] : kv) list_.push_back(std::make_shared<const Field>(Field{false, k, v}));
}

Fields Fields::Append(std::string name, errors::Value value) const {
  std::vector<FieldPtr> out;
  // Room for one more, so that the push after the copy need not grow the list.
  out.reserve(list_.size() + 1);
  out = list_;
  out.push_back(std::make_shared<const Field>(Field{false, std::move(name), std::move(value)}));
  return Fields(std::move(out));
}

// The first match wins here, but the last one in Map: with a=1 and a=2, Get returns 1 and Map
// holds 2.
errors::Value Fields::Get(std::string_view name) const {
  for (const auto& f : list_) {
    if (f->Name == name) return f->Value;
  }
  return {};
}

std::vector<std::string> Fields::Names() const {
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const auto& f : list_) out.push_back(f->Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::map<std::string, errors::Value>> Fields::Map() const {
  if (list_.empty()) return std::nullopt;
  std::map<std::string, errors::Value> out;
  for (const auto& f : list_) out[f->Name] = f->Value;
  return out;
}

namespace {

// Builds the object by hand, one value at a time; a value that cannot be written discards the
// whole text. Fields a=1 and b=2 give {"a":1,"b":2} in compact form; otherwise a newline follows
// each value, so the comma starts the next line.
std::expected<std::string, std::string> fieldsJSON(const std::vector<FieldPtr>& list, bool compact) {
  std::string out = "{";
  std::string buf;
  buf.reserve(1024);
  bool first = true;
  for (const auto& f : list) {
    buf.clear();
    auto j = format::structured::ToJSON(f->Value);
    if (auto r = util::jsonutil::MarshalTo(buf, j, util::jsonutil::WriteOptions{.htmlEscape = false}); !r) {
      return std::unexpected(r.error());
    }
    if (!first) out += ',';
    first = false;
    util::jsonutil::appendQuoted(out, f->Name, false);
    out += compact ? ":" : ": ";
    out += buf;
    if (!compact) out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace

std::expected<std::string, std::string> Fields::MarshalJSON() const { return fieldsJSON(list_, false); }
std::expected<std::string, std::string> Fields::MarshalCompactJSON() const { return fieldsJSON(list_, true); }

std::expected<void, std::string> Fields::UnmarshalJSON(std::string_view json) {
  // Checked before parsing, so input nested too deeply is refused without building a tree. All
  // checks come before the first push, so a failure leaves the list unchanged.
  if (!eth::jsonDepthWithin(json)) return std::unexpected("fields: " + eth::nestingError());
  // With exceptions turned off, bad input comes back as a discarded value; ordered_json keeps the
  // members in their written order.
  auto j = nlohmann::ordered_json::parse(json, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!j.is_object()) return std::unexpected(std::string("fields: JSON object expected"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    list_.push_back(std::make_shared<const Field>(Field{false, it.key(), format::structured::FromJSON(it.value())}));
  }
  return {};
}

errors::Value Convert(const errors::Value& v) {
  if (auto e = v.asError()) {
    if (errors::asError(e)) return v;  // the structured record keeps its JSON form
    // The probe only tests whether the error can write its own JSON; its content is thrown away.
    nlohmann::ordered_json probe;
    if (e->MarshalJSONTo(probe)) return v;
    return errors::Value(e->Message());
  }
  if (auto* c = v.getIf<errors::CustomPtr>(); c && *c) {
    // The sanitized value is returned as it is and does not go through Convert again.
    if (auto* s = dynamic_cast<const Sanitizer*>(c->get())) return s->Sanitize();
  }
  return v;
}

namespace {

FieldPtr newField(std::string name, errors::Value value) {
  return std::make_shared<const Field>(Field{true, std::move(name), Convert(value)});
}

}  // namespace

Fields ParseArgs(const Args& in) {
  const Args* args = &in;
  // Only a sole list is opened, and only one level deep; a list elsewhere becomes a placeholder
  // text.
  if (in.size() == 1 && in[0].kind() == Arg::Kind::List) args = &in[0].list();
  Fields out;
  // Assumes pairs, rounded up: 5 arguments reserve 3 fields. A fielder may add more, and the list
  // then grows.
  out.reserve((args->size() + 1) / 2);
  for (std::size_t i = 0; i < args->size(); ++i) {
    const Arg& a = (*args)[i];
    switch (a.kind()) {
      case Arg::Kind::Fielder:
        for (const auto& f : a.fields()) out.push_back(f);
        continue;
      case Arg::Kind::Field:
        out.push_back(a.field());
        continue;
      default:
        break;
    }
    // Applies only where a key is expected: {"k", err} gives a field k, while {err, "k"} gives
    // "error" and then "unknown".
    if (a.kind() == Arg::Kind::Plain && a.value().asError()) {
      out.push_back(newField("error", a.value()));
      continue;
    }
    if (i + 1 < args->size()) {
      const Arg& next = (*args)[i + 1];
      std::string key;
      if (a.kind() == Arg::Kind::Plain) {
        const std::string* s = a.value().getIf<std::string>();
        key = s ? *s : a.value().text();
      } else {
        key = "[list]";
      }
      errors::Value val;
      switch (next.kind()) {
        case Arg::Kind::Plain:
          val = next.value();
          break;
        case Arg::Kind::Field:
          // A field in value position is flattened to text: key "a" followed by field b=1 gives
          // a="b=1".
          val = errors::Value(next.field()->Name + "=" + next.field()->Value.text());
          break;
        default:
          // Lists and fielders are logged by size only, such as "[3 values]".
          val = errors::Value("[" + std::to_string(next.kind() == Arg::Kind::List ? next.list().size() : next.fields().size()) + " values]");
      }
      out.push_back(newField(std::move(key), std::move(val)));
      // Skips the value just used; the loop's own step skips the key.
      ++i;
      continue;
    }
    // Reached only by a last argument without a partner: {"a", 1, "b"} gives a=1 and unknown="b".
    out.push_back(newField("unknown", a.kind() == Arg::Kind::Plain ? a.value() : errors::Value("[list]")));
  }
  return out;
}

}  // namespace vyn::log::core
