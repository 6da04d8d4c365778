/*
 * Builds structured error records from loose argument lists and turns them into text or JSON, and
 * reads them back from JSON. Arguments run through noTraceList and withList, which sort them into
 * op, kind, cause and fields; eList then stores raw call addresses, which become frames only when
 * a trace is first read. Text and JSON both take their members from fieldSequence, so they share
 * one ordering rule, and the merged stack of the cause chain is added once at the end. A
 * per-thread counter, tNoTrace, suppresses stacks at any depth while a no-trace form is made. The
 * building methods change a record without a lock, apart from the stack data, so building must be
 * finished before a record is shared between threads.
 */
#include "src/errors/errors.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "eth/common/stack.hpp"
#include "src/stack/stack.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::errors {

// ---- OrderedMap ----

void OrderedMap::Append(const List& kvs) {
  // Rounds up so that a trailing key has room too: 3 elements give 2 pairs. It is an upper bound,
  // as Set may overwrite an existing key instead of adding one.
  Grow((kvs.size() + 1) / 2);
  for (std::size_t i = 0; i < kvs.size(); i += 2) {
    const Value& k = kvs[i];
    std::string key;
    if (auto* s = k.getIf<std::string>())
      key = *s;
    else if (!k.isAbsent())
      key = k.text();
    Set(std::move(key), i + 1 < kvs.size() ? kvs[i + 1] : Value("<missing>"));
  }
}

// A repeated key gets the new value but keeps its first position, so setting a, b, a leaves the
// order a, b. The linear scan is what keeps the keys unique.
void OrderedMap::Set(std::string key, Value value) {
  for (auto& kv : kv_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  kv_.emplace_back(std::move(key), std::move(value));
}

std::pair<Value, bool> OrderedMap::Get(std::string_view key) const {
  for (const auto& kv : kv_)
    if (kv.first == key) return {kv.second, true};
  return {Value(), false};
}

void OrderedMap::Delete(std::string_view key) {
  std::erase_if(kv_, [&](const auto& kv) { return kv.first == key; });
}

std::string OrderedMap::String() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : kv_) {
    if (!first) s += ", ";
    first = false;
    s += k;
    s += ':';
    v.appendText(s);
  }
  s += '}';
  return s;
}

// ---- building ----

namespace {

// A single list argument stands for its elements.
void unpack(List& args) {
  if (args.size() == 1) {
    if (auto* l = args[0].getIf<ListPtr>(); l && *l) {
      // The list is copied out before the assignment because args[0] may hold the last reference
      // to it; assigning straight from **l could destroy the source while it is being read.
      List inner = **l;
      args = std::move(inner);
    }
  }
}

}  // namespace

// Walks the arguments from left to right, moving by one for a standalone argument and by two for a
// pair. With {K::IO, "file", "a.txt", err} the kind is taken at 0, the pair at 1 and the cause at
// 3. Types are tested only at key positions, so a kind or error that follows a key is that key's
// value. An absent argument at a key position is skipped alone, and the next argument is then read
// as a key.
ErrorPtr Error::withList(List args) {
  unpack(args);
  for (std::size_t i = 0; i < args.size();) {
    const Value& a = args[i];
    if (a.isAbsent()) {
      ++i;
    } else if (auto* dk = a.getIf<DefaultKind>()) {
      WithDefaultKind(errors::Kind(dk->text));
      ++i;
    } else if (auto* k = a.getIf<errors::Kind>()) {
      WithKind(*k);
      ++i;
    } else if (auto* e = a.getIf<Err>()) {
      WithCause(*e);
      ++i;
    } else if (i + 1 == args.size()) {
      // This test comes before the key names are looked at, so a last lone argument, even the text
      // "op", becomes a field with the value "<missing>".
      fields_.Append(List{a});
      ++i;
    } else {
      const Value& v = args[i + 1];
      const std::string* key = a.getIf<std::string>();
      if (key && *key == "op") {
        // A value that is empty or not a text is dropped here: op_ keeps what it had and no field
        // is added.
        if (auto* s = v.getIf<std::string>(); s && !s->empty()) op_ = *s;
      } else if (key && *key == "kind") {
        errors::Kind k;
        if (auto* kv = v.getIf<errors::Kind>())
          k = *kv;
        else if (auto* s = v.getIf<std::string>())
          k = errors::Kind(*s);
        else if (!v.isAbsent())
          k = errors::Kind(v.text());
        WithKind(k);
      } else if (key && *key == "cause") {
        if (auto* e = v.getIf<Err>())
          WithCause(*e);
        else if (auto* s = v.getIf<std::string>())
          WithCause(Str(*s));
        else if (!v.isAbsent())
          WithCause(Str(v.text()));
      } else {
        fields_.Append(List{a, v});
      }
      i += 2;
    }
  }
  return shared_from_this();
}

ErrorPtr Error::WithOp(std::string op) {
  if (!op.empty()) op_ = std::move(op);
  return shared_from_this();
}

// An empty kind leaves the current one in place, which is how K::NotDir sets nothing. The
// parameter type is written errors::Kind because the method Kind() hides the type's name inside
// the class.
ErrorPtr Error::WithKind(const errors::Kind& kind) {
  if (!kind.empty()) kind_ = kind;
  return shared_from_this();
}

// Unlike WithKind this also accepts an empty kind, which clears an earlier default.
ErrorPtr Error::WithDefaultKind(const errors::Kind& kind) {
  defaultKind_ = kind;
  return shared_from_this();
}

ErrorPtr Error::WithCause(Err cause) {
  if (!cause) return shared_from_this();
  // A record without an explicit kind takes over the explicit kind of its cause, but not the
  // cause's default kind. The copy counts as explicit from then on, yet a later WithKind still
  // replaces it: the arguments (err, K::Invalid) end as Invalid whatever kind err has.
  if (kind_.empty()) {
    if (auto* c = dynamic_cast<const Error*>(cause.get()); c && !c->kind_.empty()) kind_ = c->kind_;
  }
  cause_ = std::move(cause);
  return shared_from_this();
}

// Dropping frames_ makes the next ownFrames resolve the new addresses. HasStack and addresses()
// read addrs_ without this lock, so call this only while no other thread reads the record.
void Error::setAddresses(std::vector<std::uintptr_t> a) {
  std::lock_guard lock(framesMu_);
  addrs_ = std::move(a);
  frames_.reset();
}

namespace detail {

ErrorPtr noTraceList(List args) {
  auto e = Error::make();
  // Needed here although withList unpacks as well: the op must be found inside a single list
  // argument. In the case ("read", list) nothing is unpacked here, but once the op is erased the
  // list stands alone and withList opens it.
  unpack(args);
  if (!args.empty()) {
    if (auto* s = args[0].getIf<std::string>()) {
      e->WithOp(*s);
      // The op has to go, or withList would take it as the key of the next argument and shift the
      // pairs.
      args.erase(args.begin());
    }
  }
  e->withList(std::move(args));
  return e;
}

// skip counts real call frames, so this function must not be inlined; otherwise the captured stack
// would begin at the wrong caller.
[[gnu::noinline]] ErrorPtr eList(List args, int skip) {
  auto e = noTraceList(std::move(args));
  if (PopulateStacktrace.load(std::memory_order_relaxed)) e->setAddresses(stack::Callers(skip));
  return e;
}

}  // namespace detail

[[gnu::noinline]] ErrorPtr TemplateFn::call(List args) const {
  // The fixed arguments are copied because fields_ is shared by all calls, while the arguments of
  // this call can be moved. Pairing runs across the join: a template that ends in a lone key
  // "reason" takes the first argument of the call as its value.
  List all;
  all.reserve(fields_->size() + args.size());
  all.insert(all.end(), fields_->begin(), fields_->end());
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Skip Callers, eList and this function: the first address is the template function's own frame.
  auto e = detail::eList(std::move(all), 3);
  return e;
}

void Ignore(const std::function<Err()>& f) {
  // Calling an empty std::function would throw, hence the test.
  if (f) (void)f();
}

// ---- reading ----

errors::Kind Error::Kind() const {
  if (!kind_.empty()) return kind_;
  if (!defaultKind_.empty()) return defaultKind_;
  return K::Other;
}

std::pair<Value, bool> Error::field(std::string_view key) const {
  if (key == "op") return op_.empty() ? std::pair{Value(), false} : std::pair{Value(op_), true};
  // Always found, since Kind() falls back to K::Other. This is why a lookup of "kind" ends at the
  // first record.
  if (key == "kind") return {Value(Kind()), true};
  if (key == "cause") return cause_ ? std::pair{Value(cause_), true} : std::pair{Value(), false};
  return fields_.Get(key);
}

Value Error::Field(std::string_view key) const {
  // The walk ends at the first cause that is not an Error record, or at a null cause, as
  // dynamic_cast yields null for both.
  for (const Error* e = this; e != nullptr; e = dynamic_cast<const Error*>(e->cause_.get())) {
    auto [v, found] = e->field(key);
    if (found) return v;
  }
  return Value();
}

std::pair<std::string, bool> Error::GetField(std::string_view key) const {
  // The first record that has the key decides, even if its value there is absent; causes further
  // down are then not asked.
  for (const Error* e = this; e != nullptr; e = dynamic_cast<const Error*>(e->cause_.get())) {
    auto [v, found] = e->field(key);
    if (!found) continue;
    if (v.isAbsent()) return {"", true};
    if (auto* s = v.getIf<std::string>()) return {*s, true};
    return {v.text(), true};
  }
  return {"", false};
}

Kind KindOf(const Err& e) {
  if (auto* r = dynamic_cast<const Error*>(e.get())) return r->Kind();
  return K::Other;
}

// False for a null or plain error even when k is K::Other, whereas KindOf returns K::Other for
// these.
bool Is(const Err& e, const Kind& k) {
  auto* r = dynamic_cast<const Error*>(e.get());
  return r != nullptr && r->Kind() == k;
}

// ---- settings ----

namespace {
std::atomic<std::shared_ptr<const std::vector<std::string>>>& fieldOrderSetting() {
  // A function-local static is built on first use, so records may also be made or printed while
  // other static objects are being initialised. Readers hold a shared pointer, which keeps a
  // replaced list alive until they finish with it.
  static std::atomic<std::shared_ptr<const std::vector<std::string>>> s{std::make_shared<const std::vector<std::string>>()};
  return s;
}
std::atomic<std::shared_ptr<const std::string>>& separatorSetting() {
  static std::atomic<std::shared_ptr<const std::string>> s{std::make_shared<const std::string>(":\n\t")};
  return s;
}
}  // namespace

std::shared_ptr<const std::vector<std::string>> DefaultFieldOrder() { return fieldOrderSetting().load(); }
void SetDefaultFieldOrder(std::vector<std::string> order) {
  fieldOrderSetting().store(std::make_shared<const std::vector<std::string>>(std::move(order)));
}
std::shared_ptr<const std::string> Separator() { return separatorSetting().load(); }
void SetSeparator(std::string separator) { separatorSetting().store(std::make_shared<const std::string>(std::move(separator))); }

namespace {
// While positive, no stack section or "stacktrace" member is written by this thread, at any depth: set
// while a no-trace form is made, so that errors held in fields, lists or causes carry none either.
thread_local int tNoTrace = 0;
// A count instead of a flag lets scopes nest: NoTraceText around ErrorNoTrace goes 1, 2, 1, 0, and
// the inner end does not switch stacks back on. Copying is forbidden because a copy would lower
// the count a second time.
struct NoTraceScope {
  NoTraceScope() { ++tNoTrace; }
  ~NoTraceScope() { --tNoTrace; }
  NoTraceScope(const NoTraceScope&) = delete;
  NoTraceScope& operator=(const NoTraceScope&) = delete;
};
}  // namespace

// ---- text form ----

template <class Fn>
void Error::fieldSequence(const std::vector<std::string>& orderIn, Fn&& emit) const {
  // Owns the default list for the whole call, since order below is only a reference into it and
  // another thread may replace the setting meanwhile.
  std::shared_ptr<const std::vector<std::string>> defaults;
  if (orderIn.empty()) defaults = DefaultFieldOrder();
  const std::vector<std::string>& order = defaults ? *defaults : orderIn;
  bool hideStack = !PrintStacktrace.load(std::memory_order_relaxed);
  auto referenced = [&](std::string_view key) {
    // Affects only the group written by rest(); an order that names "stacktrace" explicitly still
    // emits such a field.
    if (hideStack && key == "stacktrace") return true;
    return std::find(order.begin(), order.end(), key) != order.end();
  };
  bool restDone = false;
  // Emits what the order does not name. The first empty name marks its place, and without one it
  // comes last. With op, kind, file and cause set, the order {"kind", "", "op"} gives kind, file,
  // cause, op.
  auto rest = [&] {
    restDone = true;
    if (!op_.empty() && !referenced("op")) emit("op", Value(op_));
    if (!referenced("kind")) emit("kind", Value(Kind()));
    for (const auto& [k, v] : fields_.pairs())
      if (!referenced(k)) emit(k, v);
    if (cause_ && !referenced("cause")) emit("cause", Value(cause_));
  };
  for (const auto& name : order) {
    if (name.empty()) {
      if (!restDone) rest();
    } else if (auto [v, found] = field(name); found) {
      emit(name, v);
    }
  }
  if (!restDone) rest();
}

namespace {
// Such a cause would add nothing but its fallback kind, so writeKV leaves it out. A default kind
// alone does not make a record count as filled.
bool isBare(const Error& e) {
  return e.Op().empty() && e.ExplicitKind().empty() && !e.Cause() && e.Fields().size() == 0;
}
}  // namespace

void Error::writeKV(std::string& out, std::string_view key, const Value& v) const {
  if (key == "cause") {
    if (auto* c = dynamic_cast<const Error*>(v.asError().get())) {
      if (isBare(*c)) return;
      if (!out.empty()) out.push_back(' ');
      out += "cause";
      out += *Separator();
      // Causes are written in the default order even when the outermost record was given another
      // one, because a caller's order applies to that record alone.
      c->writeText(out, *DefaultFieldOrder());
      return;
    }
  }
  if (!out.empty()) out.push_back(' ');
  out += key;
  out += " [";
  v.appendText(out);
  out += ']';
}

void Error::writeText(std::string& out, const std::vector<std::string>& order) const {
  if (eth::stackLow()) {  // a deep chain of causes goes on on a large stack, in the same no-trace state
    // tNoTrace is thread-local, so its value is captured here and set again inside the closure; if
    // the closure runs on another thread, it would otherwise see that thread's own count.
    const int noTrace = tNoTrace;
    return eth::onLargeStack([&] {
      tNoTrace = noTrace;
      writeText(out, order);
    });
  }
  // Each record writes into a buffer of its own, so that the blank rule starts afresh for a cause.
  std::string buf;
  fieldSequence(order, [&](std::string_view k, const Value& v) { writeKV(buf, k, v); });
  out += buf;
}


std::string Error::FormatError(bool printStack, const std::vector<std::string>& fieldOrder) const {
  // An optional, so that a scope opened inside the if lasts until the function returns and covers
  // the field values and causes written below.
  std::optional<NoTraceScope> scope;
  if (!printStack) scope.emplace();
  std::string s;
  writeText(s, fieldOrder);
  // The count is tested as well as printStack, because a record printed as a field value inside
  // someone else's no-trace scope must stay without a stack. Causes go through writeText and never
  // reach this point, so their frames appear only in the merged section.
  if (printStack && tNoTrace == 0 && PrintStacktrace.load(std::memory_order_relaxed) && ShowsStack()) {
    s.push_back('\n');
    s += StackSection();
  }
  return s;
}

std::string Error::Message() const { return FormatError(tNoTrace == 0, {}); }
std::string Error::ErrorNoTrace() const { return FormatError(false, {}); }

std::string NoTraceText(const Err& e) {
  if (!e) return {};
  NoTraceScope scope;
  return e->Message();
}

// ---- stacks ----

bool Error::HasStack() const {
  for (const Error* e = this; e != nullptr; e = dynamic_cast<const Error*>(e->cause_.get()))
    if (!e->addrs_.empty()) return true;
  return false;
}

bool Error::ShowsStack() const {
  if (!HasStack()) return false;
  // Tests the effective kind, so a default kind of Timeout hides the stack too, as does an Invalid
  // record with a Cancelled cause.
  for (const Error* e = this; e != nullptr; e = dynamic_cast<const Error*>(e->cause_.get()))
    if (const auto k = e->Kind(); k == K::Cancelled || k == K::Timeout) return false;
  return true;
}

namespace {

// substr shortens the range to what is there, so an s shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Frames of the C runtime, the standard library and code without line information end a trace.
bool isRuntimeFrame(const stack::Frame& f) {
  if (f.file.empty() || f.file[0] == '?') return true;
  if (startsWith(f.function, "std::") || startsWith(f.function, "__gnu_cxx::") || startsWith(f.function, "__libc_") ||
      f.function == "_start")
    return true;
  return startsWith(f.file, "/usr/include/") || startsWith(f.file, "../sysdeps/") || startsWith(f.file, "./csu/");
}

// The repository root, from this file's compiled path, to print source paths relative to it.
std::string_view sourceRoot() {
  // Worked out once and kept, so the returned view stays valid. For a compiled path
  // "/b/src/errors/errors.cpp" the root is "/b/"; if the path was relative, the root is empty and
  // locationText uses directory and file name instead.
  static const std::string root = [] {
    std::string f = __FILE__;
    auto p = f.rfind("src/errors/errors.cpp");
    return p == std::string::npos ? std::string() : f.substr(0, p);
  }();
  return root;
}

std::string locationText(const stack::Frame& f) {
  std::string_view file = f.file;
  std::string_view root = sourceRoot();
  if (!root.empty() && startsWith(file, root)) {
    file.remove_prefix(root.size());
  } else {
    // the directory and file name
    auto last = file.rfind('/');
    if (last != std::string_view::npos && last > 0) {
      auto prev = file.rfind('/', last - 1);
      if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
  }
  std::string s(file);
  s += ':';
  s += std::to_string(f.line);
  return s;
}

// The function's name without its namespaces and parameter list: "Class::method", "function".
std::string functionText(std::string_view name) {
  if (name.empty()) return "?";
  // drop a trailing parameter list (and qualifiers after it)
  if (!name.empty()) {
    int depth = 0;
    std::size_t cut = std::string_view::npos;
    // Scans from the end so that the last closing parenthesis is matched with its own opening one,
    // passing over nested parentheses and a trailing "const". The loop condition tests before it
    // decrements, which keeps the unsigned index from wrapping.
    for (std::size_t i = name.size(); i-- > 0;) {
      char c = name[i];
      if (c == ')') {
        ++depth;
      } else if (c == '(') {
        if (--depth == 0) {
          cut = i;
          break;
        }
      }
    }
    if (cut != std::string_view::npos && cut > 0) name = name.substr(0, cut);
  }
  // split at "::" outside template arguments and parentheses; drop leading lower-case namespaces
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    char c = name[i];
    // Brackets raise the depth so that a "::" inside them does not split: "ns::Box<a::b>::get" has
    // the parts ns, Box<a::b> and get.
    if (c == '<' || c == '(' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == '}') --depth;
    if (depth == 0 && c == ':' && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  std::size_t first = 0;
  // The last part always stays, whatever its first letter. "vyn::errors::Error::Trace() const"
  // gives "Error::Trace", and "vyn::errors::isBare(...)" gives "isBare".
  while (first + 1 < parts.size() && !parts[first].empty() &&
         ((parts[first][0] >= 'a' && parts[first][0] <= 'z') || parts[first] == "(anonymous namespace)"))
    ++first;
  std::string s;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) s += "::";
    s += parts[i];
  }
  // a return type in front of a template function's name
  if (auto sp = s.rfind(' ', s.find('<')); sp != std::string::npos && s.find('<') != std::string::npos &&
                                           sp < s.find('<'))
    s.erase(0, sp + 1);
  return s;
}

// Frames run from the innermost call to the outermost, so callers common to both lists sit at the
// back. They are counted from there, cut from inner, and come back once with outer: inner [A, M]
// and outer [B, M] give [A, B, M].
std::vector<stack::Frame> combine(const std::vector<stack::Frame>& outer, std::vector<stack::Frame> inner) {
  if (outer.empty()) return inner;
  if (inner.empty()) return outer;
  std::size_t i = 0;
  while (i < outer.size() && i < inner.size() && outer[outer.size() - 1 - i] == inner[inner.size() - 1 - i]) ++i;
  inner.resize(inner.size() - i);
  inner.insert(inner.end(), outer.begin(), outer.end());
  return inner;
}

}  // namespace

std::shared_ptr<const std::vector<stack::Frame>> Error::ownFrames() const {
  // Held during the resolution, so concurrent readers resolve the addresses once. The result is
  // immutable and shared, so the caller can read it after the lock is released; it is null when no
  // stack was captured.
  std::lock_guard lock(framesMu_);
  if (!frames_ && !addrs_.empty()) {
    auto frames = stack::TraceFrom(addrs_);
    while (!frames.empty() && isRuntimeFrame(frames.back())) frames.pop_back();
    frames_ = std::make_shared<const std::vector<stack::Frame>>(std::move(frames));
  }
  return frames_;
}

std::vector<stack::Frame> Error::Trace() const {
  auto own = ownFrames();
  std::vector<stack::Frame> mine = own ? *own : std::vector<stack::Frame>{};
  // The cause's trace is already merged with those below it, so recursion folds the chain from its
  // deepest record up to this one.
  if (auto* c = dynamic_cast<const Error*>(cause_.get())) return combine(mine, c->Trace());
  return mine;
}

std::string Error::StackSection() const {
  auto frames = Trace();
  std::vector<std::string> locs;
  locs.reserve(frames.size());
  std::size_t width = 0;
  // A first pass is needed because the column width must be known before any line is written.
  for (const auto& f : frames) {
    locs.push_back(locationText(f));
    width = std::max(width, locs.back().size());
  }
  bool pretty = PrintStacktracePretty.load(std::memory_order_relaxed);
  std::string s;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    s += '\t';
    s += locs[i];
    if (pretty) {
      // For "a.cpp:7" and "main.cpp:12" the width is 11, so the first gets 4 blanks here and both
      // get one more as a gap.
      s.append(width - locs[i].size(), ' ');
      s += ' ';
    } else {
      s += '\t';
    }
    s += functionText(frames[i].function);
    s += "()\n";
  }
  return s;
}

ErrorPtr Error::ClearStacktrace() {
  // Causes are changed in place, so other holders of the same cause record lose its stack as well.
  for (Error* e = this; e != nullptr; e = dynamic_cast<Error*>(e->cause_.get())) {
    e->setAddresses({});
    e->fields_.Delete("stacktrace");
  }
  return shared_from_this();
}

// ---- JSON ----

namespace {

void errorToJson(nlohmann::ordered_json& out, const Err& e, bool asCause) {
  if (eth::stackLow()) {
    const int noTrace = tNoTrace;
    return eth::onLargeStack([&] {
      tNoTrace = noTrace;
      errorToJson(out, e, asCause);
    });
  }
  if (auto* r = dynamic_cast<const Error*>(e.get())) {
    // A cause is written without a stack because the outer record's section already includes its
    // frames.
    r->toJsonTree(out, !asCause);
  } else if (e && e->MarshalJSONTo(out)) {
    // its own form
  } else if (asCause) {
    out = e ? e->Message() : std::string();
  } else {
    out = nlohmann::ordered_json::object();  // a plain error has no fields to show
  }
}

}  // namespace

void ToJson(nlohmann::ordered_json& out, const Value& v) {
  if (eth::stackLow()) {
    const int noTrace = tNoTrace;
    return eth::onLargeStack([&] {
      tNoTrace = noTrace;
      ToJson(out, v);
    });
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          out = nullptr;
        else if constexpr (std::is_same_v<T, errors::Kind> || std::is_same_v<T, DefaultKind>)
          out = x.text;
        else if constexpr (std::is_same_v<T, Err>)
          errorToJson(out, x, false);
        else if constexpr (std::is_same_v<T, ListPtr>) {
          if (!x) {
            out = nullptr;
            return;
          }
          out = nlohmann::ordered_json::array();
          // The new element starts as null and is filled in place through the reference. The
          // recursion is over before the next element is added, so a reallocation of the array
          // cannot leave that reference dangling.
          for (const auto& e : *x) ToJson(out.emplace_back(), e);
        } else if constexpr (std::is_same_v<T, MapPtr>) {
          if (!x) {
            out = nullptr;
            return;
          }
          out = nlohmann::ordered_json::object();
          for (const auto& [k, e] : *x) ToJson(out[k], e);
        } else if constexpr (std::is_same_v<T, CustomPtr>) {
          if (x)
            x->toJson(out);
          else
            out = nullptr;
        } else {
          out = x;
        }
      },
      v.storage());
}

void Error::toJsonTree(nlohmann::ordered_json& out, bool withStack) const {
  out = nlohmann::ordered_json::object();
  fieldSequence(*DefaultFieldOrder(), [&](std::string_view k, const Value& v) {
    auto& slot = out[std::string(k)];
    // A value under this name that holds no error is wrapped in a plain one, so it comes out as a
    // JSON string.
    if (k == "cause")
      errorToJson(slot, v.asError() ? v.asError() : Str(v.text()), true);
    else
      ToJson(slot, v);
  });
  // Written after the fields, so it replaces the value of a field that is itself called
  // "stacktrace".
  if (withStack && tNoTrace == 0 && MarshalStacktrace.load(std::memory_order_relaxed) && ShowsStack())
    out["stacktrace"] = StackSection();
}

bool Error::MarshalJSONTo(nlohmann::ordered_json& out) const {
  toJsonTree(out, true);
  return true;
}

std::expected<std::string, std::string> Error::MarshalJSON() const {
  nlohmann::ordered_json j;
  toJsonTree(j, true);
  return util::jsonutil::Marshal(j);
}

std::expected<std::string, std::string> NoTraceJSON(const Err& e) {
  NoTraceScope scope;
  nlohmann::ordered_json j;
  if (!e)
    j = nullptr;
  else if (!e->MarshalJSONTo(j))
    j = e->Message();
  return util::jsonutil::Marshal(j);
}

Value FromJson(const nlohmann::ordered_json& j) {
  if (eth::stackLow()) return eth::onLargeStack([&] { return FromJson(j); });
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    // Numbers of all three kinds become double, so an integer beyond 2^53 may be rounded:
    // 9007199254740993 reads as 9007199254740992.
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      // Lists nest as deep as the input does, and freeing them recurses equally deep, so the
      // pointer carries its own deleter; maps below do the same.
      return Value(ListPtr(new List(std::move(l)), eth::StackSafeDelete{}));
    }
    case nlohmann::ordered_json::value_t::object: {
      Map m;
      for (const auto& [k, e] : j.items()) m[k] = FromJson(e);
      return Value(MapPtr(new Map(std::move(m)), eth::StackSafeDelete{}));
    }
    // JSON null ends up here and becomes an absent value.
    default: return Value();
  }
}

void Error::fromJsonTree(const nlohmann::ordered_json& obj) {
  if (eth::stackLow()) return eth::onLargeStack([&] { fromJsonTree(obj); });
  for (const auto& [name, val] : obj.items()) {
    if (name == "stacktrace") continue;
    Value v;
    if (val.is_object()) {
      // The record must be owned by a shared pointer before it is filled, because withList ends in
      // shared_from_this. make_shared cannot take a deleter, hence the plain new.
      ErrorPtr nested(new Error(Token{}), eth::StackSafeDelete{});  // a chain of causes as deep as the text
      nested->fromJsonTree(val);
      v = Value(nested);
    } else {
      v = FromJson(val);
    }
    // Going through withList gives "op", "kind" and "cause" their special meaning:
    // {"op":"read","cause":{"op":"open"}} sets op_ and a cause record, while an object under
    // another name becomes a field holding a record. A "kind" member wins over one inherited from
    // the cause in either order. The kind written out was the effective one, so it comes back as
    // explicit.
    withList(List{Value(name), std::move(v)});
  }
}

std::expected<void, std::string> Error::UnmarshalJSON(std::string_view json) {
  auto parsed = util::jsonutil::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& j = *parsed;
  // Both checks stand before fromJsonTree, which changes the record member by member and has no
  // way to undo it.
  if (!j.is_object()) return std::unexpected("json: cannot read " + std::string(j.type_name()) + " as an error object");
  fromJsonTree(j);
  return {};
}

}  // namespace vyn::errors
