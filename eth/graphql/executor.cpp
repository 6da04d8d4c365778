#include <algorithm>
#include <optional>

#include "eth/graphql/graphql.hpp"

#include "eth/common/json_text.hpp"
#include "eth/common/nesting.hpp"

namespace eth::graphql {

namespace {

struct Aborted {
  std::string message;
};

// Selection sets whose fields are merged into one (those of every selection of one response key).
using SetList = std::vector<const SelectionSet*>;
using Fields = std::vector<std::pair<std::string, std::vector<const Selection*>>>;

struct Exec {
  const Schema& schema;
  const Document& doc;
  const json& vars;
  const Limits& limits;
  const Request& request;
  AnswerBudget::Account& room;  // the answer's share of the process's
  json errors = json::array();
  size_t counted = 0;   // selections of the document with its fragments written out (before running)
  size_t resolved = 0;  // field selections collected while running
  size_t answerBytes = 0;  // of the answer's JSON text so far (an upper bound)
  bool large = false;      // a selection counted names one of the schema's large fields
  bool mutationRoot = false;  // the operation is a mutation: its top-level fields' answers are kept
  bool keeping = false;       // completing the answer of a mutation that has run: counted, never refused

  [[noreturn]] void tooCostly() const {
    throw Aborted{"query too costly: more than " + std::to_string(limits.maxResolved) + " fields"};
  }
  void checkDepth(int depth) const {
    if (depth > limits.maxDepth) throw Aborted{"query nesting deeper than " + std::to_string(limits.maxDepth)};
  }
  void checkAbort() const {
    if (request.aborted()) throw Aborted{request.abortText()};
  }
  // Counts n bytes of the answer's text, against its own bound and the room the answers being built share (a
  // mutation's answer is counted, never refused).
  void spend(size_t n) {
    answerBytes += n;
    if (keeping) {
      (void)room.grow(answerBytes);
      return;
    }
    if (answerBytes > limits.maxAnswerBytes || !room.grow(answerBytes)) throw Aborted{eth::AnswerBudget::kRefusal};
  }
  // What a scalar adds to the answer's text: at most this many bytes (a string's escapes count six for each
  // control character, which few have; a string is counted at its length plus quotes and a margin).
  static size_t scalarBytes(const json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
    if (v.is_structured()) return v.dump().size();
    return 24;  // numbers, booleans, null
  }

  void addError(const std::string& message, const json& path) {
    json e;
    e["message"] = message;
    if (!path.empty()) e["path"] = path;
    errors.push_back(std::move(e));
  }

  Result<json> valueOf(const ValueNode& n, int depth = 0) const {
    if (depth > kMaxValueDepth) return fail("value nesting too deep");
    if (auto j = std::get_if<json>(&n.v)) return *j;
    if (auto var = std::get_if<Variable>(&n.v)) {
      if (!vars.contains(var->name)) return json(nullptr);
      return vars.at(var->name);
    }
    if (auto l = std::get_if<ValueList>(&n.v)) {
      json out = json::array();
      for (auto& x : *l) {
        auto v = valueOf(x, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    json out = json::object();
    for (auto& [k, x] : std::get<ValueObject>(n.v)) {
      auto v = valueOf(x, depth + 1);
      if (!v) return v;
      out[k] = std::move(*v);
    }
    return out;
  }

  bool included(const std::vector<Directive>& dirs) const {
    for (auto& d : dirs) {
      if (d.name != "skip" && d.name != "include") continue;
      for (auto& [k, v] : d.args) {
        if (k != "if") continue;
        auto val = valueOf(v);
        bool b = val && val->is_boolean() && val->get<bool>();
        if (d.name == "skip" && b) return false;
        if (d.name == "include" && !b) return false;
      }
    }
    return true;
  }

  // Counts the selections of set with every fragment spread written out where it stands, whatever the
  // directives and type conditions: an upper bound of what running it can collect for one object, found in
  // at most maxResolved steps. Unknown fragments and spreads of a fragment within itself are refused here.
  void count(const SelectionSet& set, std::vector<const std::string*>& spreading, int depth) {
    checkDepth(depth);
    for (auto& s : set) {
      if (++counted > limits.maxResolved) tooCostly();
      if (s.kind == Selection::Kind::Field && schema.largeFields.contains(s.name)) large = true;
      if (s.kind != Selection::Kind::FragmentSpread) {
        if (!s.selections.empty()) count(s.selections, spreading, depth + 1);
        continue;
      }
      auto f = doc.fragments.find(s.name);
      if (f == doc.fragments.end()) throw Aborted{"Unknown fragment \"" + s.name + "\"."};
      for (auto* name : spreading)
        if (*name == s.name) throw Aborted{"Cannot spread fragment \"" + s.name + "\" within itself."};
      spreading.push_back(&s.name);
      count(f->second.selections, spreading, depth + 1);
      spreading.pop_back();
    }
  }

  // Fields by response key in first-appearance order; selections of one key are merged. A fragment is
  // collected once per object however often it is spread, and a selection reached twice is kept once.
  void collect(const std::string& type, const SelectionSet& set, Fields& out, std::vector<const Fragment*>& visited,
               int depth) {
    checkDepth(depth);
    for (auto& s : set) {
      if (!included(s.directives)) continue;
      switch (s.kind) {
        case Selection::Kind::Field: {
          if (++resolved > limits.maxResolved) tooCostly();
          auto key = s.responseKey();
          auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == key; });
          if (it == out.end()) out.emplace_back(std::move(key), std::vector<const Selection*>{&s});
          else if (std::find(it->second.begin(), it->second.end(), &s) == it->second.end()) it->second.push_back(&s);
          break;
        }
        case Selection::Kind::InlineFragment:
          if (s.typeCondition.empty() || s.typeCondition == type) collect(type, s.selections, out, visited, depth + 1);
          break;
        case Selection::Kind::FragmentSpread: {
          auto f = doc.fragments.find(s.name);
          if (f == doc.fragments.end()) throw Aborted{"Unknown fragment \"" + s.name + "\"."};
          if (f->second.typeCondition != type) break;
          if (std::find(visited.begin(), visited.end(), &f->second) != visited.end()) break;
          visited.push_back(&f->second);
          collect(type, f->second.selections, out, visited, depth + 1);
          break;
        }
      }
    }
  }

  // nullopt: the object became null through a non-null field (the caller propagates).
  std::optional<json> selectionSet(const std::string& type, const std::shared_ptr<const void>& obj, const SetList& sets,
                                   const json& path, int depth) {
    checkDepth(depth);
    auto t = schema.types.find(type);
    if (t == schema.types.end()) throw Aborted{"unknown type " + type};
    Fields fields;
    std::vector<const Fragment*> visited;
    for (auto* set : sets) collect(type, *set, fields, visited, depth);
    json out = json::object();
    const bool keepAnswers = mutationRoot && depth == 0;
    spend(2);
    for (auto& [key, sels] : fields) {
      json fpath = path;
      fpath.push_back(key);
      if (keepAnswers) {
        // A field that ran has had its effect: what ends the request from here on leaves its answer in place.
        try {
          mutationField(type, t->second, obj, key, sels, fpath, depth, out);
        } catch (const Aborted& a) {
          addError(a.message, fpath);
          return out;
        }
        continue;
      }
      if (!field(type, t->second, obj, key, sels, fpath, depth, out)) return std::nullopt;
    }
    return out;
  }

  // One mutation field: it runs unless the request has already ended, and its answer stands once it has run.
  // A failed one is null with its error beside the others' answers, not a null "data" that would hide them.
  void mutationField(const std::string& type, const ObjectType& t, const std::shared_ptr<const void>& obj,
                     const std::string& key, const std::vector<const Selection*>& sels, const json& fpath, int depth,
                     json& out) {
    checkAbort();
    spend(key.size() + 4);  // the bound refuses a mutation before it runs, never its answer after
    Request kept = request;
    kept.keepsEffects = true;  // what the field has done is not undone by a flag raised while it ran
    keeping = true;
    struct Reset {
      bool& b;
      ~Reset() { b = false; }
    } reset{keeping};
    if (!field(type, t, obj, key, sels, fpath, depth, out, &kept)) out[key] = nullptr;
  }

  // Resolves and completes one field into out; false when a non-null field came out null (the caller's object
  // becomes null). `run` replaces the request for the resolver and the completion checks.
  bool field(const std::string& type, const ObjectType& t, const std::shared_ptr<const void>& obj,
             const std::string& key, const std::vector<const Selection*>& sels, const json& fpath, int depth,
             json& out, const Request* run = nullptr) {
    const Request& req = run ? *run : request;
    const Selection& first = *sels.front();
    spend(key.size() + 4);
    {
      if (first.name == "__typename") {
        spend(type.size() + 2);
        out[key] = type;
        return true;
      }
      auto f = t.fields.find(first.name);
      if (f == t.fields.end()) throw Aborted{"Cannot query field \"" + first.name + "\" on type \"" + type + "\"."};
      json args = json::object();
      for (auto& [k, v] : first.args) {
        auto val = valueOf(v);
        if (!val) throw Aborted{val.error().message};
        args[k] = std::move(*val);
      }
      SetList merged;
      for (auto* s : sels)
        if (!s->selections.empty()) merged.push_back(&s->selections);
      if (!run) checkAbort();
      std::optional<json> v;
      auto r = f->second.resolve(obj, args, req);
      // Work cut short by the time limit or a stop is no answer.
      if (!run) checkAbort();
      if (!r) {
        addError(r.error().message, fpath);
      } else {
        v = complete(*r, merged, fpath, depth);
      }
      if (!v || v->is_null()) {
        if (f->second.nonNull) return false;
        out[key] = nullptr;
      } else {
        out[key] = std::move(*v);
      }
    }
    return true;
  }

  // Completes r into the answer; a scalar is moved out of it (an item's data is held once).
  std::optional<json> complete(Resolved& r, const SetList& sub, const json& path, int depth) {
    switch (r.kind) {
      case Resolved::Kind::Null: spend(4); return json(nullptr);
      case Resolved::Kind::Scalar:
        if (!sub.empty()) {
          addError("Field must not have a selection since its type has no subfields.", path);
          return std::nullopt;
        }
        spend(scalarBytes(r.scalar));
        return std::move(r.scalar);
      case Resolved::Kind::Object:
        if (sub.empty()) {
          addError("Field of type \"" + r.type + "\" must have a selection of subfields.", path);
          return std::nullopt;
        }
        {
          auto v = selectionSet(r.type, r.object, sub, path, depth + 1);
          if (!v) return json(nullptr);
          return v;
        }
      case Resolved::Kind::List: {
        json arr = json::array();
        spend(2);
        auto item = [&](size_t i, Resolved& it) {
          spend(1);
          json ipath = path;
          ipath.push_back(i);
          auto v = complete(it, sub, ipath, depth);
          arr.push_back(v ? std::move(*v) : json(nullptr));
        };
        if (!r.next) {
          for (size_t i = 0; i < r.list.size(); ++i) item(i, r.list[i]);
          return arr;
        }
        // Made one at a time: an item is dropped once its answer is built, and the abort is read between them.
        for (size_t i = 0;; ++i) {
          if (!keeping) checkAbort();
          auto made = r.next();
          if (!keeping) checkAbort();
          if (!made) {
            addError(made.error().message, path);
            return std::nullopt;
          }
          if (!*made) return arr;
          item(i, **made);
        }
      }
    }
    return json(nullptr);
  }
};

json errorResponse(const std::string& message) {
  json r;
  r["errors"] = json::array({json{{"message", message}}});
  return r;
}

// The operation a request names; the only one when it names none.
Result<const Operation*> operationOf(const Document& doc, const std::string& operationName) {
  if (operationName.empty()) {
    if (doc.operations.size() != 1) return std::unexpected(Error("Must provide operation name if query contains multiple operations."));
    return &doc.operations[0];
  }
  for (auto& o : doc.operations)
    if (o.name == operationName) return &o;
  return std::unexpected(Error("Unknown operation named \"" + operationName + "\"."));
}

}  // namespace

std::optional<Shape> shapeOf(const Schema& schema, const Document& doc, const std::string& operationName,
                             const Limits& limits) {
  auto op = operationOf(doc, operationName);
  if (!op) return std::nullopt;
  const json none = json::object();
  const Request request{};
  AnswerBudget::Account room;  // never taken from: counting builds no answer
  Exec e{schema, doc, none, limits, request, room};
  try {
    std::vector<const std::string*> spreading;
    e.count((*op)->selections, spreading, 0);
  } catch (const Aborted&) {
    return std::nullopt;
  }
  return Shape{e.counted, e.large};
}

json executeDocument(const Schema& schema, const Document& doc, const json& variablesIn, const std::string& operationName,
                     const Limits& limits, const std::shared_ptr<const void>& root, const Request& request) {
  std::optional<AnswerBudget::Account> own;
  if (!request.answerRoom) own.emplace();
  AnswerBudget::Account& room = request.answerRoom ? *request.answerRoom : *own;
  auto found = operationOf(doc, operationName);
  if (!found) return errorResponse(found.error().message);
  const Operation* op = *found;
  json vars = json::object();
  for (auto& def : op->variables) {
    if (variablesIn.is_object() && variablesIn.contains(def.name)) {
      vars[def.name] = variablesIn.at(def.name);
    } else if (def.defaultValue) {
      const json none = json::object();
      Exec e{schema, doc, none, limits, request, room};
      auto v = e.valueOf(*def.defaultValue);
      if (v) vars[def.name] = *v;
    } else if (!def.type.empty() && def.type.back() == '!') {
      return errorResponse("Variable \"$" + def.name + "\" of required type \"" + def.type + "\" was not provided.");
    }
  }
  Exec e{schema, doc, vars, limits, request, room};
  e.mutationRoot = op->kind == "mutation";
  const std::string& type = e.mutationRoot ? schema.mutationType : schema.queryType;
  json out;
  try {
    std::vector<const std::string*> spreading;
    e.count(op->selections, spreading, 0);
    auto data = e.selectionSet(type, root, SetList{&op->selections}, json::array(), 0);
    if (!e.errors.empty()) out["errors"] = e.errors;
    out["data"] = data ? *data : json(nullptr);
  } catch (const Aborted& a) {
    return errorResponse(a.message);
  }
  // "errors" first is allowed; keep "data" first for readability.
  json ordered;
  ordered["data"] = out["data"];
  if (out.contains("errors")) ordered["errors"] = out["errors"];
  return ordered;
}

std::variant<ReadRequest, json> readRequest(std::string_view body, const Limits& limits) {
  if (body.size() > limits.maxQueryBytes * 4) return errorResponse("request too large");
  auto read = eth::readJsonText<json>(body, kMaxValueDepth + 2);
  if (!read && read.error() == eth::JsonTextFault::tooDeep)
    return errorResponse("invalid request: " + eth::nestingError(kMaxValueDepth + 2));
  json req = read ? std::move(*read) : json();
  if (!req.is_object() || !req.contains("query") || !req["query"].is_string())
    return errorResponse("invalid request: want a JSON object with a \"query\" string");
  auto doc = parse(req["query"].get<std::string>(), limits);
  if (!doc) return errorResponse(doc.error().message);
  ReadRequest r{std::move(*doc)};
  if (req.contains("variables") && req["variables"].is_object()) r.variables = std::move(req["variables"]);
  if (req.contains("operationName") && req["operationName"].is_string()) r.operationName = req["operationName"].get<std::string>();
  return r;
}

json execute(const Schema& schema, std::string_view body, const Limits& limits, const std::shared_ptr<const void>& root,
             const Request& request) {
  auto req = readRequest(body, limits);
  if (auto* refused = std::get_if<json>(&req)) return std::move(*refused);
  auto& r = std::get<ReadRequest>(req);
  return executeDocument(schema, r.doc, r.variables, r.operationName, limits, root, request);
}

}  // namespace eth::graphql
