#pragma once
// The structured error record of the system: an operation name, a kind from the table K, key/value fields
// in the order given, an optional cause, and the call stack captured where the record was made.
//
//   auto e = errors::E("read", errors::K::IO, "file", "a.txt", openErr);
//   e->Message()        // op [read] kind [I/O error] file [a.txt] cause:\n\top [open] kind [...]
//   e->ErrorNoTrace()   // the same without the stack section: the form for remote callers
//
// An operation usually makes one template from its op, kind and the fields naming its input, and calls it
// with a "reason" at each point of failure:
//
//   static const auto fail = errors::Template("parse ID", errors::K::Invalid);
//   return std::unexpected(fail("string", s, "reason", "unknown prefix"));
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/value.hpp"

namespace vyn::stack {
struct Frame;
}

namespace vyn::errors {

// The kind table.
namespace K {
inline const Kind Other{"unclassified error"};
inline const Kind NotImplemented{"not implemented"};
inline const Kind Invalid{"invalid"};
inline const Kind Permission{"permission denied"};
inline const Kind IO{"I/O error"};
inline const Kind Exist{"item already exists"};
inline const Kind NotExist{"item does not exist"};
inline const Kind NotFound{"item cannot be found"};
inline const Kind NotDir{""};  // empty: as a kind argument it sets nothing
inline const Kind Finalized{"item is already finalized"};
inline const Kind NotFinalized{"item is not finalized"};
inline const Kind NoNetRoute{"no route found"};
inline const Kind Internal{"internal error"};
inline const Kind AVProcessing{"a/v processing error"};
inline const Kind AVInput{"a/v input error"};
inline const Kind NoMediaMatch{"no media type match"};
inline const Kind Unavailable{"service unavailable"};
inline const Kind Cancelled{"operation cancelled"};
inline const Kind Timeout{"operation timed out"};
inline const Kind Warn{"warning"};
}  // namespace K

// Process-wide settings, set (if at all) at start-up before any error is built.
inline std::atomic<bool> PopulateStacktrace{true};     // E captures the call stack
inline std::atomic<bool> PrintStacktrace{true};        // Message() appends the stack section
inline std::atomic<bool> PrintStacktracePretty{true};  // stack section in aligned columns
inline std::atomic<bool> MarshalStacktrace{true};      // the JSON form carries "stacktrace"

// The field order used when a call gives none (empty by default), and the text written between "cause" and a
// cause record's text (":\n\t" by default). Safe to change at any time from any thread: a reader sees the
// old value or the new one, whole.
std::shared_ptr<const std::vector<std::string>> DefaultFieldOrder();
void SetDefaultFieldOrder(std::vector<std::string> order);
std::shared_ptr<const std::string> Separator();
void SetSeparator(std::string separator);

// Key/value pairs in insertion order; keys are unique.
class OrderedMap {
 public:
  // Appends pairs (key, value, key, value...); keys become texts (absent keys the empty text); a trailing key
  // without value is stored with "<missing>".
  void Append(const List& kvs);
  void Set(std::string key, Value value);
  std::pair<Value, bool> Get(std::string_view key) const;
  void Delete(std::string_view key);
  void Clear() { kv_.clear(); }
  void Grow(std::size_t n) { kv_.reserve(kv_.size() + n); }
  std::size_t size() const { return kv_.size(); }
  const std::vector<std::pair<std::string, Value>>& pairs() const { return kv_; }
  // "{k1:v1, k2:v2}"
  std::string String() const;

 private:
  std::vector<std::pair<std::string, Value>> kv_;
};

class Error;
using ErrorPtr = std::shared_ptr<Error>;

template <class T>
using Result = std::expected<T, Err>;

// The structured error record. Records live in shared pointers (made by E, NoTrace or a template); the
// With family changes the record and returns it for chaining. After it is returned to a caller a record
// is only read, from any thread.
class Error final : public ErrorValue, public std::enable_shared_from_this<Error> {
  struct Token {};

 public:
  explicit Error(Token) {}
  static ErrorPtr make() { return std::make_shared<Error>(Token{}); }

  // Adds arguments: kinds, default kinds and errors stand alone; other arguments are key/value pairs,
  // where the keys "op", "kind" and "cause" set those parts of the record.
  template <class... A>
  ErrorPtr With(A&&... args) {
    return withList(List{Value(std::forward<A>(args))...});
  }
  ErrorPtr withList(List args);
  ErrorPtr WithOp(std::string op);
  ErrorPtr WithKind(const errors::Kind& kind);
  ErrorPtr WithDefaultKind(const errors::Kind& kind);
  ErrorPtr WithCause(Err cause);

  const std::string& Op() const { return op_; }
  // The effective kind: the explicit kind, else the default kind, else K::Other.
  errors::Kind Kind() const;
  const errors::Kind& ExplicitKind() const { return kind_; }
  const errors::Kind& DefaultKindOf() const { return defaultKind_; }
  const Err& Cause() const { return cause_; }
  const Err& Unwrap() const { return cause_; }
  const OrderedMap& Fields() const { return fields_; }

  // The value of a field here or, when not found, down the chain of cause records; absent when nowhere.
  // "op", "kind" and "cause" read those parts of the record ("kind" never reaches a cause).
  Value Field(std::string_view key) const;
  // The same walk; the printed text of the value found (the empty text for an absent value) and true, or
  // the empty text and false.
  std::pair<std::string, bool> GetField(std::string_view key) const;

  // The text with the stack section (when PrintStacktrace is on and a stack was captured).
  std::string Message() const override;
  // The text without stack section, also none of errors held in its fields: the form for texts that reach
  // remote callers.
  std::string ErrorNoTrace() const;
  std::string FormatError(bool printStack, const std::vector<std::string>& fieldOrder) const;

  // JSON form; fails (with the writer's message) when a value cannot be written, e.g. a non-finite number.
  std::expected<std::string, std::string> MarshalJSON() const;
  bool MarshalJSONTo(nlohmann::ordered_json& out) const override;
  // Reads a JSON object into this record (adds to it). On malformed input the record is unchanged.
  std::expected<void, std::string> UnmarshalJSON(std::string_view json);

  // Forgets the captured stack of this record and of every record down its cause chain; also removes a
  // field named "stacktrace".
  ErrorPtr ClearStacktrace();

  // Whether this record or a record down its cause chain holds a captured stack.
  bool HasStack() const;
  // Whether the texts and the JSON form show that stack: it has one, and it tells of no work cut off from
  // outside (kind Cancelled or Timeout here or down its cause chain: the stop, an abort, a peer that did not
  // answer in time). Such a failure is expected, no fault of the program: its stack is never resolved.
  bool ShowsStack() const;
  // The stack of the chain merged into one list of frames (innermost cause first, shared callers once).
  std::vector<stack::Frame> Trace() const;
  // The printed stack section ("" when there is no frame).
  std::string StackSection() const;

  const std::vector<std::uintptr_t>& addresses() const { return addrs_; }

  // Used by the constructors.
  void setAddresses(std::vector<std::uintptr_t> a);

 private:
  // Appends the field sequence of the text form.
  void writeText(std::string& out, const std::vector<std::string>& order) const;
  std::pair<Value, bool> field(std::string_view key) const;
  std::shared_ptr<const std::vector<stack::Frame>> ownFrames() const;
  template <class Fn>
  void fieldSequence(const std::vector<std::string>& order, Fn&& emit) const;
  void writeKV(std::string& out, std::string_view key, const Value& v) const;

 public:
  // The JSON object of this record; the "stacktrace" member only when withStack, MarshalStacktrace is on and
  // the record has a stack.
  void toJsonTree(nlohmann::ordered_json& out, bool withStack) const;
  // Fills this record from a parsed JSON object (members in document order).
  void fromJsonTree(const nlohmann::ordered_json& obj);

 private:

  std::string op_;
  errors::Kind kind_;
  errors::Kind defaultKind_;
  Err cause_;
  OrderedMap fields_;
  std::vector<std::uintptr_t> addrs_;
  mutable std::mutex framesMu_;  // guards the lazy resolution of frames_
  mutable std::shared_ptr<const std::vector<stack::Frame>> frames_;
};

namespace detail {
ErrorPtr eList(List args, int skip);
ErrorPtr noTraceList(List args);
}  // namespace detail

// A record from the arguments: an optional op (a first text argument), then arguments as for With; the
// call stack is captured when PopulateStacktrace is on.
template <class... A>
[[gnu::noinline]] ErrorPtr E(A&&... args) {
  return detail::eList(List{Value(std::forward<A>(args))...}, 2);
}

// The same record without a stack: for errors whose stack would never matter.
template <class... A>
ErrorPtr NoTrace(A&&... args) {
  return detail::noTraceList(List{Value(std::forward<A>(args))...});
}

// A function that builds errors from fixed leading arguments followed by the arguments of each call; the
// stack of each error starts at the caller of the function.
class TemplateFn {
 public:
  explicit TemplateFn(List fields) : fields_(std::make_shared<const List>(std::move(fields))) {}
  template <class... A>
  [[gnu::noinline]] ErrorPtr operator()(A&&... args) const {
    return call(List{Value(std::forward<A>(args))...});
  }
  const List& fields() const { return *fields_; }

 private:
  ErrorPtr call(List args) const;
  std::shared_ptr<const List> fields_;
};

template <class... A>
TemplateFn Template(A&&... fields) {
  return TemplateFn(List{Value(std::forward<A>(fields))...});
}

// Calls f when present and drops its error (closing things on the way out).
void Ignore(const std::function<Err()>& f);

// The text of any error (a record, a list, a plain error) with no stack trace anywhere in it, also not of
// errors held in fields, lists or causes: the form for texts that reach remote callers.
std::string NoTraceText(const Err& e);
// The JSON form of any error with no "stacktrace" member at any depth ("null" for an absent error; an error
// without JSON form of its own as the JSON string of its text).
std::expected<std::string, std::string> NoTraceJSON(const Err& e);

// Message of any error; "" for an absent error.
inline std::string message(const Err& e) { return e ? e->Message() : std::string(); }
// The record held by an error value, or null when it is another kind of error.
inline ErrorPtr asError(const Err& e) { return std::dynamic_pointer_cast<Error>(e); }
// The effective kind of any error: a record's kind, K::Other for other errors.
errors::Kind KindOf(const Err& e);
// Whether the error is a record of kind k.
bool Is(const Err& e, const errors::Kind& k);

}  // namespace vyn::errors
