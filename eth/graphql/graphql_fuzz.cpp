// The GraphQL engine on a small schema of its own: the first byte picks the form of the rest, a request body
// ({"query", "variables", "operationName"}) when even, a bare query document when odd. Every answer prints
// as the service prints it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "eth/graphql/graphql.hpp"

namespace {

using namespace eth::graphql;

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
  } else {
    auto doc = parse(rest);
    if (!doc) return 0;
    answer = executeDocument(schema, *doc, json::object(), "");
  }
  (void)answer.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
