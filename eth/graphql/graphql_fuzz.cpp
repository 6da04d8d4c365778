// The GraphQL engine on a small schema of its own: the first byte picks the form of the rest, a request body
// ({"query", "variables", "operationName"}) when even, a bare query document when odd. Every answer prints
// as the service prints it.
//
// The depth bounds are checked from the input itself. A document the parser takes nests its selection sets no
// deeper than Limits::maxDepth, its values no deeper than that, and its types no deeper than 8; one within
// those that a roomier depth limit takes is taken under the normal one too. A request body that is JSON nested
// deeper than kMaxValueDepth + 2 is refused with that bound's error and no data, and one within it is not
// refused for its depth. A document runs exactly when, with its fragments written out, it nests its selection
// sets within maxDepth and counts no more than maxResolved of them. So a document or body at a bound is read,
// and one a level (or a selection) past it refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/common/nesting.hpp"
#include "eth/graphql/graphql.hpp"

namespace {

using namespace eth::graphql;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "graphql_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

const Limits kLimits{};

// The depth of a value: the lists and objects around its deepest part (a scalar or an empty one stands at 0).
int valueDepth(const ValueNode& top) {
  int deepest = 0;
  std::vector<std::pair<const ValueNode*, int>> todo{{&top, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (auto* l = std::get_if<ValueList>(&v->v))
      for (auto& x : *l) todo.emplace_back(&x, d + 1);
    if (auto* o = std::get_if<ValueObject>(&v->v))
      for (auto& [k, x] : *o) todo.emplace_back(&x, d + 1);
  }
  return deepest;
}

// How deep a document nests: its selection sets (a set counts itself and the sets around it), its values and
// its types (the lists around a type's name).
struct Nesting {
  int sets = 0, values = 0, types = 0;
};
Nesting nestingOf(const Document& doc) {
  Nesting n;
  auto args = [&](const std::vector<std::pair<std::string, ValueNode>>& a) {
    for (auto& [name, v] : a) n.values = std::max(n.values, valueDepth(v));
  };
  std::vector<std::pair<const SelectionSet*, int>> todo;
  for (auto& op : doc.operations) {
    todo.emplace_back(&op.selections, 1);
    for (auto& def : op.variables) {
      n.types = std::max(n.types, int(std::count(def.type.begin(), def.type.end(), '[')));
      if (def.defaultValue) n.values = std::max(n.values, valueDepth(*def.defaultValue));
    }
  }
  for (auto& [name, f] : doc.fragments) todo.emplace_back(&f.selections, 1);
  while (!todo.empty()) {
    auto [set, d] = todo.back();
    todo.pop_back();
    n.sets = std::max(n.sets, d);
    for (auto& s : *set) {
      args(s.args);
      for (auto& dir : s.directives) args(dir.args);
      if (!s.selections.empty()) todo.emplace_back(&s.selections, d + 1);
    }
  }
  return n;
}

bool within(const Nesting& n) { return n.sets <= kLimits.maxDepth && n.values <= kLimits.maxDepth && n.types <= 8; }

// The parser's bounds kept: a document it takes nests within them, and one it takes under a roomier depth limit
// that nests within them is taken under the limit too (only nesting past a bound is refused for its depth).
void checkParse(std::string_view source, const eth::Result<Document>& doc) {
  if (doc) check(within(nestingOf(*doc)));
  Limits roomy = kLimits;
  roomy.maxDepth = 2 * kLimits.maxDepth;
  auto roomyDoc = parse(source, roomy);
  if (roomyDoc && within(nestingOf(*roomyDoc))) check(doc.has_value());
}

// The operation's selections with every fragment spread written out where it stands, as running it counts them
// before it starts: past Limits::maxDepth sets deep (a spread's fragment one set deeper), past maxResolved of
// them, or with a fragment unknown or spread within itself, it does not run.
struct Written {
  const Document& doc;
  size_t count = 0;
  bool runs = true;
  std::vector<const std::string*> spreading;

  void visit(const SelectionSet& set, int depth) {
    if (depth > kLimits.maxDepth) runs = false;
    for (auto& s : set) {
      if (!runs) return;
      if (++count > kLimits.maxResolved) runs = false;
      if (s.kind != Selection::Kind::FragmentSpread) {
        if (!s.selections.empty()) visit(s.selections, depth + 1);
        continue;
      }
      auto f = doc.fragments.find(s.name);
      if (f == doc.fragments.end() ||
          std::any_of(spreading.begin(), spreading.end(), [&](const std::string* n) { return *n == s.name; })) {
        runs = false;
        return;
      }
      spreading.push_back(&s.name);
      visit(f->second.selections, depth + 1);
      spreading.pop_back();
    }
  }
};

// The executor's bounds of what a document may write out kept: it runs exactly when it keeps within them.
void checkShape(const Schema& schema, const Document& doc) {
  if (doc.operations.size() != 1) return;
  Written w{doc};
  w.visit(doc.operations[0].selections, 0);
  const auto shape = shapeOf(schema, doc, "", kLimits);
  check(shape.has_value() == w.runs);
  if (shape) check(shape->selections == w.count);
}

// The nesting of arrays and objects in a JSON text, all of it: the JSON reader takes a NUL as the end of the
// text, so what follows one is counted though it is not JSON (a closer too many there counts for nothing).
size_t jsonDepth(std::string_view s) {
  size_t open = 0, deepest = 0;
  bool inString = false, escape = false;
  for (char c : s) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++open);
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return deepest;
}

// A body's depth bound: past it the answer is the bound's refusal alone, within it no refusal for depth.
void checkBody(std::string_view body, const json& answer) {
  // A body that goes on past a NUL never runs: JSON has no raw NUL.
  if (body.find('\0') != std::string_view::npos) check(!answer.contains("data"));
  if (body.size() > kLimits.maxQueryBytes * 4 || !json::accept(body)) return;  // refused for its size or form
  const std::string refusal = "invalid request: " + eth::nestingError(kMaxValueDepth + 2);
  const bool refused = !answer.contains("data") && answer.contains("errors") && answer["errors"].size() == 1 &&
                       answer["errors"][0].value("message", "") == refusal;
  check(refused == (jsonDepth(body) > size_t(kMaxValueDepth + 2)));
}

struct Node {
  int64_t number;
};

Schema makeSchema() {
  Schema s;
  auto nodeOf = [](int64_t n) { return Resolved::obj("Node", std::make_shared<Node>(Node{n})); };
  auto& q = s.types["Query"].fields;
  q["node"] = {[nodeOf](const std::shared_ptr<const void>&, const json& args, const Request&) -> eth::Result<Resolved> {
    int64_t n = args.contains("number") && args["number"].is_number_integer() ? args["number"].get<int64_t>() : 7;
    if (n < 0) return eth::fail("node not found");
    return nodeOf(n);
  }};
  // Lists of up to 100 nodes (the executor bounds what is resolved below them).
  q["nodes"] = {[nodeOf](const std::shared_ptr<const void>&, const json& args, const Request&) -> eth::Result<Resolved> {
    int64_t from = args.contains("from") && args["from"].is_number_integer() ? args["from"].get<int64_t>() : 0;
    int64_t to = args.contains("to") && args["to"].is_number_integer() ? args["to"].get<int64_t>() : 3;
    std::vector<Resolved> l;
    for (int64_t i = from; i <= to && l.size() < 100; ++i) l.push_back(nodeOf(i));
    return Resolved::listOf(std::move(l));
  }};
  // Answers with its arguments: input values of every kind reach the output.
  q["echo"] = {[](const std::shared_ptr<const void>&, const json& args, const Request&) -> eth::Result<Resolved> {
    return Resolved::of(args);
  }};
  auto& n = s.types["Node"].fields;
  n["number"] = {[](const std::shared_ptr<const void>& p, const json&, const Request&) -> eth::Result<Resolved> {
    return Resolved::of(static_cast<const Node*>(p.get())->number);
  }, true};
  n["parent"] = {[nodeOf](const std::shared_ptr<const void>& p, const json&, const Request&) -> eth::Result<Resolved> {
    auto k = static_cast<const Node*>(p.get())->number;
    return k <= 0 ? Resolved::null() : nodeOf(k - 1);
  }};
  n["broken"] = {[](const std::shared_ptr<const void>&, const json&, const Request&) -> eth::Result<Resolved> {
    return eth::fail("broken field");
  }, true};
  s.types["Mutation"].fields["send"] = {[](const std::shared_ptr<const void>&, const json& a, const Request&) -> eth::Result<Resolved> {
    return Resolved::of(a.value("data", std::string()));
  }, true};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Schema schema = makeSchema();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  json answer;
  if (data[0] % 2 == 0) {
    answer = execute(schema, rest);
    checkBody(rest, answer);
  } else {
    auto doc = parse(rest, kLimits);
    checkParse(rest, doc);
    if (!doc) return 0;
    checkShape(schema, *doc);
    answer = executeDocument(schema, *doc, json::object(), "");
  }
  (void)answer.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
