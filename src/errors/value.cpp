/*
 * Prints dynamic values as text, compares them deeply, and supplies plain errors and the two forms
 * of a duration. Printing visits the stored alternative and appends to one string handed down
 * through nested lists and maps, so a whole tree fills a single buffer. Comparison visits in the
 * same way, once both sides are known to hold the same alternative.
 */
#include "src/errors/value.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/stack.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::errors {

namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string t) : text_(std::move(t)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Joins several lambdas into one callable, so that std::visit picks the handler by the type of the
// stored alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

Err Str(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

// The header sees the JSON type only as a forward declaration, so its CustomOf template needs this
// function to assign a string.
void setJsonString(nlohmann::ordered_json& out, const std::string& s) { out = s; }

void Custom::toJson(nlohmann::ordered_json& out) const { out = text(); }

std::string DurationValue::String() const { return util::jsonutil::formatDuration(ns); }
void DurationValue::toJson(nlohmann::ordered_json& out) const { out = ns; }

void Value::appendText(std::string& out) const {
  // Nested lists and maps come back through this function, so the check is repeated at each level
  // before the recursion goes deeper.
  if (eth::stackLow()) return eth::onLargeStack([&] { appendText(out); });
  std::visit(Overload{
                 [&](std::monostate) { out += "<nil>"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](std::uint64_t u) { out += std::to_string(u); },
                 [&](double d) { util::jsonutil::appendFloatV(out, d); },
                 [&](const std::string& s) { out += s; },
                 [&](const Kind& k) { out += k.text; },
                 [&](const DefaultKind& k) { out += k.text; },
                 [&](const Err& e) { out += e ? e->Message() : "<nil>"; },
                 [&](const ListPtr& l) {
                   // The brackets stand outside the null check, so a null list prints "[]" just as
                   // an empty one does.
                   out.push_back('[');
                   if (l) {
                     bool first = true;
                     for (const auto& x : *l) {
                       if (!first) out.push_back(' ');
                       first = false;
                       x.appendText(out);
                     }
                   }
                   out.push_back(']');
                 },
                 [&](const MapPtr& m) {
                   out += "map[";
                   if (m) {
                     bool first = true;
                     for (const auto& [k, x] : *m) {
                       if (!first) out.push_back(' ');
                       first = false;
                       out += k;
                       out.push_back(':');
                       x.appendText(out);
                     }
                   }
                   out.push_back(']');
                 },
                 [&](const CustomPtr& c) { out += c ? c->text() : "<nil>"; },
             },
             v_);
}

std::string Value::text() const {
  std::string s;
  appendText(s);
  return s;
}

bool operator==(const Value& a, const Value& b) {
  // Must come first, since std::get below throws on a different alternative. It also makes a
  // signed 1 and an unsigned 1 unequal.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      Overload{
          [&](const ListPtr& l) {
            const auto& r = std::get<ListPtr>(b.v_);
            // Two null lists are equal, but a null list differs from an empty one although both
            // print alike.
            if (!l || !r) return !l && !r;
            return *l == *r;
          },
          [&](const MapPtr& m) {
            const auto& r = std::get<MapPtr>(b.v_);
            if (!m || !r) return !m && !r;
            return *m == *r;
          },
          [&](const CustomPtr& c) {
            const auto& r = std::get<CustomPtr>(b.v_);
            if (!c || !r) return !c && !r;
            return c->equals(*r);
          },
          [&](const auto& x) { return x == std::get<std::remove_cvref_t<decltype(x)>>(b.v_); },
      },
      a.v_);
}

}  // namespace vyn::errors
