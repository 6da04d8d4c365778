#pragma once
// A GraphQL engine for executable documents: parser (operations, selections, aliases, arguments, variables,
// fragments and inline fragments, @include/@skip) and an executor over a schema of object types whose fields
// have resolvers. Responses have the standard shape {"data": ..., "errors": [{"message", "path"}]}. Query
// size, nesting depth and the number of fields resolved are bounded, and a request can be stopped from outside.
//
// The work of a request is counted before it is done: the operation's selections, with every fragment spread
// written out where it stands, are counted against maxResolved before any field is resolved, so that a short
// query whose fragments fan out is refused at once. While it runs, every field selection collected (each one
// merged into another of the same response key included) and every field resolved for each list item counts
// against the same limit. Merged selections are referred to, never copied.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/answer_budget.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/error.hpp"

namespace eth::graphql {

using json = nlohmann::ordered_json;

// ---- documents ----

struct ValueNode;
using ValueList = std::vector<ValueNode>;
using ValueObject = std::vector<std::pair<std::string, ValueNode>>;
struct Variable {
  std::string name;
};
struct ValueNode {
  std::variant<json, Variable, ValueList, ValueObject> v;  // json holds literals (enums as strings)
  // Declared here, defined where ValueObject's element type is complete (document.cpp): some compilers
  // (clang with libstdc++) cannot otherwise check this type's default construction inside std::pair.
  ValueNode();
  ValueNode(const ValueNode&);
  ValueNode(ValueNode&&) noexcept;
  ValueNode& operator=(const ValueNode&);
  ValueNode& operator=(ValueNode&&) noexcept;
  ~ValueNode();
};

struct Directive {
  std::string name;
  std::vector<std::pair<std::string, ValueNode>> args;
};

struct Selection;
using SelectionSet = std::vector<Selection>;

struct Selection {
  enum class Kind { Field, FragmentSpread, InlineFragment } kind = Kind::Field;
  std::string alias, name;  // Field (alias empty when none); FragmentSpread: name of the fragment
  std::vector<std::pair<std::string, ValueNode>> args;
  std::vector<Directive> directives;
  std::string typeCondition;  // InlineFragment (may be empty)
  SelectionSet selections;
  std::string responseKey() const { return alias.empty() ? name : alias; }
};

struct VariableDef {
  std::string name, type;
  std::optional<ValueNode> defaultValue;
};

struct Operation {
  std::string kind = "query";  // "query" or "mutation"
  std::string name;
  std::vector<VariableDef> variables;
  SelectionSet selections;
};

struct Fragment {
  std::string name, typeCondition;
  SelectionSet selections;
};

struct Document {
  std::vector<Operation> operations;
  std::map<std::string, Fragment> fragments;
};

// Deepest nesting of an input value (literal or variable). Values are copied as they are passed on, by
// recursion, so a request nested deeper than its values may be (kMaxValueDepth + 2 levels, the variables
// object inside the request object) is refused before it is read.
inline constexpr int kMaxValueDepth = 64;

struct Limits {
  size_t maxQueryBytes = 64 * 1024;
  int maxDepth = 16;          // nesting of selection sets (fragments included)
  size_t maxResolved = 50000;  // selections counted and fields resolved per request (see above)
  // Bytes of the answer's JSON text, counted as each value is completed (keys, scalars and punctuation):
  // past it the request ends with "response too large" (JSON-RPC's refusal of an answer too large) and no data.
  // The answers being built share the process's answer budget as well (eth/common/answer_budget.hpp): an answer
  // whose next room does not fit ends the same way.
  size_t maxAnswerBytes = 16 << 20;
};

// What one request runs under. A request runs as the calling thread's unit (eth::UnitScope, opened by whoever
// runs it: the endpoint of a mounted route, the service on its own, a test), and the unit's abort is raised from
// outside (the request's time limit, the node's stop): the request then ends with abortMessage as its only
// error and no data. Outside any unit nothing ends it. The long work that resolvers run (the EVM, log queries)
// runs in the same unit and reads its abort, so that it stops too.
//
// Mutations are the exception: a mutation field that has run has had its effect (a transaction sent), so its
// answer is kept whatever ends the request after it. The fields of a mutation run one after the other; when
// the request ends (abort, answer size, cost) between or after them, "data" holds the answers of those that
// ran and "errors" says why the rest did not.
struct Request {
  std::string abortMessage = "execution aborted";
  // When set, says what ended the request once its abort is raised (the deadline or the node's stop); else
  // abortMessage does.
  std::function<std::string()> abortReason;
  std::string abortText() const { return abortReason ? abortReason() : abortMessage; }
  // The answer's room, held by the caller until the answer is sent or dropped; null: the executor's own, on
  // the process's budget, given back when it returns.
  AnswerBudget::Account* answerRoom = nullptr;
  // Set for the run of a mutation field: what the field does is not undone by a flag raised while it runs, so
  // neither it nor the completion of its answer reads the abort.
  bool keepsEffects = false;
  bool aborted() const noexcept { return !keepsEffects && eth::unitAborted(); }
};

Result<Document> parse(std::string_view source, const Limits& limits = {});

// ---- schema and execution ----

// What a resolver returns: null, a scalar (JSON), an object of a named type with its opaque data, or a list.
//
// A list whose items cost memory or time (blocks of a range, the transactions of a block) is made one item at a
// time (stream()): next() gives the next item, nullopt after the last, an error to end the list with it. The
// executor completes each item, counting its answer, before it asks for the following one, and checks the
// request's abort flag between them, so such a list is never held whole and ends at the answer bound or at the
// request's time limit.
struct Resolved;
using NextItem = std::function<Result<std::optional<Resolved>>()>;

struct Resolved {
  enum class Kind { Null, Scalar, Object, List } kind = Kind::Null;
  json scalar;
  std::string type;
  std::shared_ptr<const void> object;
  std::vector<Resolved> list;
  NextItem next;  // set: the list's items are made by it, `list` is unused

  static Resolved null() { return {}; }
  static Resolved of(json v) {
    Resolved r;
    r.kind = v.is_null() ? Kind::Null : Kind::Scalar;
    r.scalar = std::move(v);
    return r;
  }
  static Resolved obj(std::string type, std::shared_ptr<const void> data) {
    Resolved r;
    r.kind = Kind::Object;
    r.type = std::move(type);
    r.object = std::move(data);
    return r;
  }
  static Resolved listOf(std::vector<Resolved> items) {
    Resolved r;
    r.kind = Kind::List;
    r.list = std::move(items);
    return r;
  }
  static Resolved stream(NextItem next) {
    Resolved r;
    r.kind = Kind::List;
    r.next = std::move(next);
    return r;
  }
};

using Resolver =
    std::function<Result<Resolved>(const std::shared_ptr<const void>& parent, const json& args, const Request& request)>;

struct FieldDef {
  Resolver resolve;
  bool nonNull = false;
};

struct ObjectType {
  std::map<std::string, FieldDef> fields;
};

struct Schema {
  std::map<std::string, ObjectType> types;
  std::string queryType = "Query";
  std::string mutationType = "Mutation";
  // Names of fields whose answer may be large, in whatever type (lists of blocks, transactions, logs).
  std::set<std::string> largeFields;
};

// A request read from its body ({"query", "variables", "operationName"}), or the response that refuses it.
struct ReadRequest {
  Document doc;
  json variables = json::object();
  std::string operationName;
};
std::variant<ReadRequest, json> readRequest(std::string_view requestBody, const Limits& limits = {});

// The shape of the operation a request runs, read before it runs: its selections with every fragment spread
// written out where it stands, and whether one of them names a field of schema.largeFields. A document that
// cannot run (no such operation, a fragment unknown or spread within itself, past the limits) has no shape:
// running it ends at once.
struct Shape {
  size_t selections = 0;
  bool large = false;
};
std::optional<Shape> shapeOf(const Schema& schema, const Document& doc, const std::string& operationName,
                             const Limits& limits = {});

// Executes a request body ({"query", "variables", "operationName"}); the result is the response JSON. A
// request that cannot be read at all gives an error in "errors" and no "data".
json execute(const Schema& schema, std::string_view requestBody, const Limits& limits = {},
             const std::shared_ptr<const void>& root = nullptr, const Request& request = {});
json executeDocument(const Schema& schema, const Document& doc, const json& variables, const std::string& operationName,
                     const Limits& limits = {}, const std::shared_ptr<const void>& root = nullptr,
                     const Request& request = {});

}  // namespace eth::graphql
