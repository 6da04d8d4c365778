#include <set>

#include "eth/graphql/graphql.hpp"

#include "eth/common/nesting.hpp"

namespace eth::graphql {

namespace {

struct Aborted {
  std::string message;
};

struct Exec {
  const Schema& schema;
  const Document& doc;
  const json& vars;
  const Limits& limits;
  json errors = json::array();
  size_t resolved = 0;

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

  // Fields by response key in first-appearance order; selections of one key are merged.
  void collect(const std::string& type, const SelectionSet& set, std::vector<std::pair<std::string, std::vector<const Selection*>>>& out,
               std::set<std::string>& visiting, int depth) {
    if (depth > limits.maxDepth) throw Aborted{"query nesting deeper than " + std::to_string(limits.maxDepth)};
    for (auto& s : set) {
      if (!included(s.directives)) continue;
      switch (s.kind) {
        case Selection::Kind::Field: {
          auto key = s.responseKey();
          auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == key; });
          if (it == out.end()) out.emplace_back(key, std::vector<const Selection*>{&s});
          else it->second.push_back(&s);
          break;
        }
        case Selection::Kind::InlineFragment:
          if (s.typeCondition.empty() || s.typeCondition == type) collect(type, s.selections, out, visiting, depth + 1);
          break;
        case Selection::Kind::FragmentSpread: {
          auto f = doc.fragments.find(s.name);
          if (f == doc.fragments.end()) throw Aborted{"Unknown fragment \"" + s.name + "\"."};
          if (visiting.count(s.name)) throw Aborted{"Cannot spread fragment \"" + s.name + "\" within itself."};
          if (f->second.typeCondition != type) break;
          visiting.insert(s.name);
          collect(type, f->second.selections, out, visiting, depth + 1);
          visiting.erase(s.name);
          break;
        }
      }
    }
  }

  // nullopt: the object became null through a non-null field (the caller propagates).
  std::optional<json> selectionSet(const std::string& type, const std::shared_ptr<const void>& obj, const SelectionSet& set,
                                   const json& path, int depth) {
    if (depth > limits.maxDepth) throw Aborted{"query nesting deeper than " + std::to_string(limits.maxDepth)};
    auto t = schema.types.find(type);
    if (t == schema.types.end()) throw Aborted{"unknown type " + type};
    std::vector<std::pair<std::string, std::vector<const Selection*>>> fields;
    std::set<std::string> visiting;
    collect(type, set, fields, visiting, depth);
    json out = json::object();
    for (auto& [key, sels] : fields) {
      const Selection& first = *sels.front();
      json fpath = path;
      fpath.push_back(key);
      if (first.name == "__typename") {
        out[key] = type;
        continue;
      }
      auto f = t->second.fields.find(first.name);
      if (f == t->second.fields.end()) throw Aborted{"Cannot query field \"" + first.name + "\" on type \"" + type + "\"."};
      if (++resolved > limits.maxResolved) throw Aborted{"query too costly: more than " + std::to_string(limits.maxResolved) + " fields"};
      json args = json::object();
      for (auto& [k, v] : first.args) {
        auto val = valueOf(v);
        if (!val) throw Aborted{val.error().message};
        args[k] = std::move(*val);
      }
      SelectionSet merged;
      for (auto* s : sels) merged.insert(merged.end(), s->selections.begin(), s->selections.end());
      std::optional<json> v;
      auto r = f->second.resolve(obj, args);
      if (!r) {
        addError(r.error().message, fpath);
      } else {
        v = complete(*r, merged, fpath, depth);
      }
      if (!v || v->is_null()) {
        if (f->second.nonNull) return std::nullopt;
        out[key] = nullptr;
      } else {
        out[key] = std::move(*v);
      }
    }
    return out;
  }

  std::optional<json> complete(const Resolved& r, const SelectionSet& sub, const json& path, int depth) {
    switch (r.kind) {
      case Resolved::Kind::Null: return json(nullptr);
      case Resolved::Kind::Scalar:
        if (!sub.empty()) {
          addError("Field must not have a selection since its type has no subfields.", path);
          return std::nullopt;
        }
        return r.scalar;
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
        for (size_t i = 0; i < r.list.size(); ++i) {
          json ipath = path;
          ipath.push_back(i);
          auto v = complete(r.list[i], sub, ipath, depth);
          arr.push_back(v ? *v : json(nullptr));
        }
        return arr;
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

}  // namespace

json executeDocument(const Schema& schema, const Document& doc, const json& variablesIn, const std::string& operationName,
                     const Limits& limits, const std::shared_ptr<const void>& root) {
  const Operation* op = nullptr;
  if (operationName.empty()) {
    if (doc.operations.size() != 1) return errorResponse("Must provide operation name if query contains multiple operations.");
    op = &doc.operations[0];
  } else {
    for (auto& o : doc.operations)
      if (o.name == operationName) op = &o;
    if (!op) return errorResponse("Unknown operation named \"" + operationName + "\".");
  }
  json vars = json::object();
  for (auto& def : op->variables) {
    if (variablesIn.is_object() && variablesIn.contains(def.name)) {
      vars[def.name] = variablesIn.at(def.name);
    } else if (def.defaultValue) {
      Exec e{schema, doc, json::object(), limits};
      auto v = e.valueOf(*def.defaultValue);
      if (v) vars[def.name] = *v;
    } else if (!def.type.empty() && def.type.back() == '!') {
      return errorResponse("Variable \"$" + def.name + "\" of required type \"" + def.type + "\" was not provided.");
    }
  }
  Exec e{schema, doc, vars, limits};
  const std::string& type = op->kind == "mutation" ? schema.mutationType : schema.queryType;
  json out;
  try {
    auto data = e.selectionSet(type, root, op->selections, json::array(), 0);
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

json execute(const Schema& schema, std::string_view body, const Limits& limits, const std::shared_ptr<const void>& root) {
  if (body.size() > limits.maxQueryBytes * 4) return errorResponse("request too large");
  if (!eth::jsonDepthWithin(body, kMaxValueDepth + 2))
    return errorResponse("invalid request: " + eth::nestingError(kMaxValueDepth + 2));
  auto req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("query") || !req["query"].is_string())
    return errorResponse("invalid request: want a JSON object with a \"query\" string");
  auto doc = parse(req["query"].get<std::string>(), limits);
  if (!doc) return errorResponse(doc.error().message);
  json vars = req.contains("variables") && req["variables"].is_object() ? req["variables"] : json::object();
  std::string opName = req.contains("operationName") && req["operationName"].is_string() ? req["operationName"].get<std::string>() : "";
  return executeDocument(schema, *doc, vars, opName, limits, root);
}

}  // namespace eth::graphql
