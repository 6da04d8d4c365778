/*
 * Turns an ABI's JSON text into tables of methods and events, then uses them to build call data
 * and to read answers and logs. parseJSON writes each signature from its parsed types and hashes
 * it into a selector or event id, so the lookups just compare stored values. pack, unpack and
 * unpackLog find an entry by its unique name, reduce its arguments to a type list and leave the
 * byte work to encode and decode. Errors from those nested steps are handed up as they are. The
 * lookups return pointers into the ABI's own vectors, which hold only while those vectors stay
 * unchanged.
 */
#include "eth/abi/abi.hpp"

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "eth/common/keccak.hpp"

namespace eth::abi {

using json = nlohmann::json;

std::vector<Type> typesOf(const std::vector<Argument>& args) {
  std::vector<Type> out;
  out.reserve(args.size());
  for (auto& a : args) out.push_back(a.type);
  return out;
}

namespace {

// A missing key and a value that is not a string both read as empty, so the caller cannot tell
// them apart.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Result<Type> typeOf(const json& p, int depth) {
  // A parameter itself is depth 0, so 32 levels of nested components pass and the 33rd is refused
  // before recursion can exhaust the stack.
  if (depth > 32) return fail("abi: type nesting too deep");
  std::vector<std::pair<std::string, Type>> comps;
  if (auto c = p.find("components"); c != p.end() && c->is_array()) {
    for (auto& x : *c) {
      // Components are parsed before the tuple that holds them, because parseType needs their
      // finished types, in declared order.
      auto t = typeOf(x, depth + 1);
      if (!t) return t;
      comps.emplace_back(str(x, "name"), std::move(*t));
    }
  }
  return parseType(str(p, "type"), comps);
}

Result<std::vector<Argument>> args(const json& j, const char* key) {
  std::vector<Argument> out;
  auto it = j.find(key);
  // An absent or null list means no arguments; anything else that is not a list is an error.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(std::string("abi: \"") + key + "\" is not a list");
  for (auto& p : *it) {
    if (!p.is_object()) return fail(std::string("abi: an entry of \"") + key + "\" is not an object");
    auto t = typeOf(p, 0);
    if (!t) return std::unexpected(t.error());
    out.push_back({str(p, "name"), std::move(*t), flag(p, "indexed")});
  }
  return out;
}

// The hash covers this exact text, so it has no spaces or parameter names: uint32 and bool inputs
// of baz give "baz(uint32,bool)".
std::string signature(const std::string& name, const std::vector<Argument>& in) {
  std::string s = name + "(";
  for (size_t i = 0; i < in.size(); ++i) s += (i ? "," : "") + in[i].type.canonical;
  return s + ")";
}

// name, name0, name1, ...: the lowest free suffix.
std::string freeName(const std::string& raw, const std::set<std::string>& taken) {
  if (!taken.count(raw)) return raw;
  // Ends because the set is finite. If "f" and "f0" are both taken, the result is "f1".
  for (int i = 0;; ++i)
    if (auto n = raw + std::to_string(i); !taken.count(n)) return n;
}

std::string bytesAsDecimalList(BytesView b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

}  // namespace

Result<ABI> parseJSON(std::string_view text) {
  // With exceptions switched off, bad syntax yields a discarded value, which the next line turns
  // into an error.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("abi: invalid JSON");
  if (!doc.is_array()) return fail("abi: the ABI is not a JSON list");
  ABI abi;
  std::set<std::string> methodNames, eventNames;
  for (auto& e : doc) {
    if (!e.is_object()) return fail("abi: an ABI entry is not an object");
    std::string type = str(e, "type");
    // An entry without a usable type counts as a function.
    if (type.empty()) type = "function";
    if (type == "event") {
      Event ev;
      ev.rawName = str(e, "name");
      ev.anonymous = flag(e, "anonymous");
      auto in = args(e, "inputs");
      if (!in) return std::unexpected(in.error());
      ev.inputs = std::move(*in);
      // Built from the raw name: the suffixed one would change the hash, and the id would no
      // longer match the log's topic.
      ev.sig = signature(ev.rawName, ev.inputs);
      ev.id = keccak256(ev.sig);
      // Events and methods have separate name sets, so an event may share a method's name without
      // a suffix.
      ev.name = freeName(ev.rawName, eventNames);
      eventNames.insert(ev.name);
      abi.events.push_back(std::move(ev));
      continue;
    }
    // Skipped before its inputs are read, so a type that cannot be parsed there does not fail the
    // whole ABI.
    if (type == "error") continue;  // custom errors are not used by this chain's contracts
    Method m;
    m.rawName = str(e, "name");
    m.stateMutability = str(e, "stateMutability");
    m.constant = flag(e, "constant");
    m.payable = flag(e, "payable");
    // Without stateMutability the two flags decide, constant before payable. The next two lines go
    // the other way and raise flags from the text, but do not clear one already set.
    if (m.stateMutability.empty()) m.stateMutability = m.constant ? "view" : m.payable ? "payable" : "nonpayable";
    if (m.stateMutability == "view" || m.stateMutability == "pure") m.constant = true;
    if (m.stateMutability == "payable") m.payable = true;
    auto in = args(e, "inputs");
    if (!in) return std::unexpected(in.error());
    auto out = args(e, "outputs");
    if (!out) return std::unexpected(out.error());
    m.inputs = std::move(*in);
    m.outputs = std::move(*out);
    if (type == "constructor") {
      m.type = EntryType::Constructor;
      // A later entry of the same kind replaces an earlier one; the same holds for fallback and
      // receive.
      abi.constructor = std::move(m);
    } else if (type == "fallback") {
      m.type = EntryType::Fallback;
      abi.fallback = std::move(m);
    } else if (type == "receive") {
      m.type = EntryType::Receive;
      abi.receive = std::move(m);
    } else if (type == "function") {
      m.sig = signature(m.rawName, m.inputs);
      auto h = keccak256(m.sig);
      std::memcpy(m.id.data(), h.data(), 4);
      m.name = freeName(m.rawName, methodNames);
      methodNames.insert(m.name);
      abi.methods.push_back(std::move(m));
    } else {
      return fail("abi: could not recognize type " + type + " of field " + m.rawName);
    }
  }
  return abi;
}

const Method* ABI::method(std::string_view name) const {
  // Compares the unique name, so a second overload of "f" is found as "f0", not as "f".
  for (auto& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}
const Method* ABI::methodById(BytesView sel) const {
  // Bytes after the fourth are ignored, so whole call data can be passed as the selector.
  if (sel.size() < 4) return nullptr;
  for (auto& m : methods)
    if (std::memcmp(m.id.data(), sel.data(), 4) == 0) return &m;
  return nullptr;
}
const Event* ABI::event(std::string_view name) const {
  for (auto& e : events)
    if (e.name == name) return &e;
  return nullptr;
}
const Event* ABI::eventById(const Hash& topic) const {
  for (auto& e : events)
    if (e.id == topic) return &e;
  return nullptr;
}

Result<Bytes> ABI::pack(std::string_view name, const std::vector<Value>& argv) const {
  if (name.empty()) {
    if (!constructor) {
      // A missing constructor is fine as long as no arguments are given; the result is then empty.
      if (argv.empty()) return Bytes{};
      return fail("abi: the contract has no constructor taking arguments");
    }
    return encode(typesOf(constructor->inputs), argv);
  }
  auto m = method(name);
  if (!m) return fail("abi: method '" + std::string(name) + "' not found");
  auto enc = encode(typesOf(m->inputs), argv);
  if (!enc) return enc;
  Bytes out(m->id.begin(), m->id.end());
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

Result<void> checkOutput(size_t outputCount, BytesView data) {
  // Empty data passes when no outputs are declared. Other data must be whole 32-byte words even
  // then, so 33 bytes fail.
  if (data.empty() && outputCount != 0)
    return fail("abi: attempting to unmarshall an empty string while arguments are expected");
  if (data.size() % 32 != 0)
    return fail("abi: improperly formatted output: " + std::string(asString(data)) + " - Bytes: " +
                bytesAsDecimalList(data));
  return {};
}

Result<std::vector<Value>> ABI::unpack(std::string_view name, BytesView data) const {
  auto m = method(name);
  if (!m) return fail("abi: could not locate named method or event");
  if (auto ok = checkOutput(m->outputs.size(), data); !ok) return std::unexpected(ok.error());
  return decode(typesOf(m->outputs), data);
}

Result<std::vector<Value>> ABI::unpackLog(std::string_view name, const std::vector<Hash>& topics,
                                          BytesView data) const {
  auto ev = event(name);
  if (!ev) return fail("abi: could not locate named method or event");
  // Whatever log is given is read as this event: the first topic is not compared.
  if (!ev->anonymous && topics.empty()) return fail("abi: log has no topics");
  // An anonymous event has no signature topic, so its indexed values start at topic 0.
  size_t first = ev->anonymous ? 0 : 1;
  std::vector<Type> dataTypes;
  size_t indexed = 0;
  for (auto& a : ev->inputs) {
    if (a.indexed) ++indexed;
    else dataTypes.push_back(a.type);
  }
  // The subtraction cannot wrap: first is 1 only where the check above has ruled out an empty
  // topic list.
  if (topics.size() - first != indexed)
    return fail("abi: topic/field count mismatch: " + std::to_string(topics.size() - first) + " topics for " +
                std::to_string(indexed) + " indexed fields");
  std::vector<Value> plain;
  if (data.empty()) {
    for (auto& t : dataTypes) plain.push_back(zeroValue(t));
  } else {
    if (auto ok = checkOutput(dataTypes.size(), data); !ok) return std::unexpected(ok.error());
    auto d = decode(dataTypes, data);
    if (!d) return d;
    plain = std::move(*d);
  }
  std::vector<Value> out;
  // Two cursors put the values back in declared order: t walks the topics, di the decoded data.
  // With inputs (indexed, plain, indexed) the values come from topic 1, plain[0] and topic 2.
  size_t t = first, di = 0;
  for (auto& a : ev->inputs) {
    if (a.indexed) {
      auto v = valueFromTopic(a.type, topics[t++]);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    } else {
      out.push_back(std::move(plain[di++]));
    }
  }
  return out;
}

}  // namespace eth::abi
