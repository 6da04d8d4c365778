// The node's "/graphql" service over a small chain made once per process (a transfer in block 1, a call of
// the logging contract in block 2). The first byte picks the request: even, a POST whose body is the rest;
// odd, a GET whose query string is the rest.
//
// What the service promises of its reading: a POST body over 256 KiB is refused ("request too large") and one
// within it is not; a document over 64 KiB is refused ("query too large") and one within it is not; a JSON text
// (a POST body, GET's variables) with a NUL in it never runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "eth/api/test_backend.hpp"
#include "eth/common/json_text.hpp"
#include "eth/graphql/eth/service.hpp"

namespace {

using namespace eth;
using namespace eth::api::testing;

std::shared_ptr<graphql::Service> makeService() {
  auto b = std::make_shared<TestBackend>();
  b->maxSent = 8;
  addTransferAndLogBlocks(*b);
  return std::make_shared<graphql::Service>(b, std::vector<std::string>{"*"}, std::vector<std::string>{"localhost"});
}

constexpr size_t kDocumentBytes = 64 * 1024;
constexpr size_t kBodyBytes = 4 * kDocumentBytes;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether the answer's errors say `text`.
bool says(const std::string& answer, std::string_view text) {
  auto j = eth::readJsonText<nlohmann::json>(answer);
  if (!j || !j->is_object() || !j->contains("errors") || !(*j)["errors"].is_array()) return false;
  for (const auto& e : (*j)["errors"])
    if (e.is_object() && e.contains("message") && e["message"] == text) return true;
  return false;
}

// The document of a request whose document is plain to see: a POST body that is a JSON object with a "query"
// string, or a GET query string that is only "query=" and bytes that need no decoding.
std::optional<std::string> plainDocument(bool post, const std::string& rest) {
  if (post) {
    auto j = eth::readJsonText<nlohmann::json>(rest);
    if (!j || !j->is_object() || !j->contains("query") || !(*j)["query"].is_string()) return std::nullopt;
    return (*j)["query"].get<std::string>();
  }
  if (!rest.starts_with("query=") || rest.find_first_of("%+&") != std::string::npos) return std::nullopt;
  return rest.substr(6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<graphql::Service> service = makeService();
  if (size == 0) return 0;
  rpc::HttpRequestView req;
  req.host = "localhost";
  req.origin = "http://example.org";
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    req.method = "POST";
    req.target = "/graphql";
    req.contentType = "application/json";
    req.body = rest;
  } else {
    req.method = "GET";
    req.target = "/graphql?" + rest;
  }
  auto reply = service->handle(req);
  check(!(reply.status == 200 && reply.body.empty()));
  const bool post = data[0] % 2 == 0;
  if (post) check(says(reply.body, "request too large") == (rest.size() > kBodyBytes));
  if (post && rest.size() <= kBodyBytes) {
    if (auto doc = plainDocument(post, rest)) check(says(reply.body, "query too large") == (doc->size() > kDocumentBytes));
  }
  if (!post) {
    if (auto doc = plainDocument(post, rest)) check(says(reply.body, "query too large") == (doc->size() > kDocumentBytes));
  }
  // JSON has no raw NUL: a body, or variables, that hold one are no request.
  if (post && rest.find('\0') != std::string::npos) check(reply.status != 200);
  if (!post) {
    const size_t vars = rest.find("variables=");
    if (vars != std::string::npos && (vars == 0 || rest[vars - 1] == '&')) {
      const std::string value = rest.substr(vars, rest.find('&', vars) - vars);
      if (value.find("%00") != std::string::npos) check(reply.status != 200);
    }
  }
  return 0;
}
