#pragma once
// Log fields: named values in insertion order. A Fields list holds references to Field records and shares
// them with every list it was built from; a field must not change once attached.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/value.hpp"

namespace vyn::log::core {

struct Field {
  bool pool = false;
  std::string Name;
  errors::Value Value;
};
using FieldPtr = std::shared_ptr<const Field>;

class Fields;

// Anything that yields a list of fields.
class Fielder {
 public:
  virtual ~Fielder() = default;
  virtual Fields LogFields() const = 0;
};

// A value logged in place of the object itself. Wrap the object as a Custom value (errors::Value) that also
// implements this interface.
class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  virtual errors::Value Sanitize() const = 0;
};

class Fields : public Fielder {
 public:
  Fields() = default;
  Fields(std::vector<FieldPtr> list) : list_(std::move(list)) {}
  // Fields{{"a", 1}, {"b", "x"}}
  Fields(std::initializer_list<std::pair<std::string, errors::Value>> kv);

  Fields LogFields() const override { return *this; }

  // A new list: these references plus one new field.
  Fields Append(std::string name, errors::Value value) const;
  // The value of the first field of that name, absent when there is none.
  errors::Value Get(std::string_view name) const;
  // All names, sorted in byte order, repeats included.
  std::vector<std::string> Names() const;
  // Name to value, later fields of one name winning; no map at all for an empty list.
  std::optional<std::map<std::string, errors::Value>> Map() const;

  // {"name": value\n,"name2": value2\n}: each value as the JSON writer writes it (HTML escaping off) followed
  // by a newline. Fails when a value cannot be written (a non-finite number).
  std::expected<std::string, std::string> MarshalJSON() const;
  // The same content without blanks and newlines, as embedded in an entry's JSON form.
  std::expected<std::string, std::string> MarshalCompactJSON() const;
  // Appends one field per member of a JSON object.
  std::expected<void, std::string> UnmarshalJSON(std::string_view json);

  void push_back(FieldPtr f) { list_.push_back(std::move(f)); }
  void reserve(std::size_t n) { list_.reserve(n); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const FieldPtr& operator[](std::size_t i) const { return list_[i]; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  const std::vector<FieldPtr>& list() const { return list_; }

 private:
  std::vector<FieldPtr> list_;
};

// One argument of a log call: a plain value, an error, a list of fields (any Fielder), a field, or a list
// of arguments (parsed in its place when it is the only argument).
class Arg {
 public:
  enum class Kind { Plain, Fielder, Field, List };

  Arg(const Fields& f) : kind_(Kind::Fielder), fields_(f) {}
  Arg(const Fielder& f) : kind_(Kind::Fielder), fields_(f.LogFields()) {}
  Arg(const Field& f) : kind_(Kind::Field), field_(std::make_shared<const Field>(Field{false, f.Name, f.Value})) {}
  Arg(FieldPtr f) : kind_(Kind::Field), field_(std::move(f)) {}
  Arg(std::vector<Arg> list) : kind_(Kind::List), list_(std::make_shared<std::vector<Arg>>(std::move(list))) {}
  template <class T>
    requires(std::constructible_from<errors::Value, T &&> && !std::derived_from<std::remove_cvref_t<T>, Fielder> &&
             !std::same_as<std::remove_cvref_t<T>, Arg>)
  Arg(T&& v) : kind_(Kind::Plain), value_(std::forward<T>(v)) {}

  Kind kind() const { return kind_; }
  const errors::Value& value() const { return value_; }
  const Fields& fields() const { return fields_; }
  const FieldPtr& field() const { return field_; }
  const std::vector<Arg>& list() const { return *list_; }

 private:
  Kind kind_;
  errors::Value value_;
  Fields fields_;
  FieldPtr field_;
  std::shared_ptr<std::vector<Arg>> list_;
};
using Args = std::vector<Arg>;

// The value as it is logged: an error without a JSON form of its own becomes its message; a Sanitizer its
// sanitized value; anything else stays.
errors::Value Convert(const errors::Value& v);

// Parses the values of a log call into fields: errors become "error" fields, fielders and fields are taken
// as they are, other values pair up as key and value, and a last unpaired value becomes "unknown".
Fields ParseArgs(const Args& args);

}  // namespace vyn::log::core
