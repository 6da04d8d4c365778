/*
 * Rewrites an answer already turned to JSON text into a much shorter error that keeps its ids. The
 * ids are cut out of the text by responseId and pasted back by errorAnswer, so no JSON tree is
 * built. One object gives one error; a batch gives an array of errors in the same order, and one
 * element that cannot be read drops the whole batch to nullopt.
 */
#include "eth/rpc/refusal.hpp"

#include <cctype>

#include "eth/rpc/json_scan.hpp"
#include "eth/rpc/server.hpp"

namespace eth::rpc {

namespace {

// Matched byte for byte when reading and written by errorAnswer: another member order or a space
// inside it would leave responses without an id.
constexpr std::string_view kResponseHead = R"({"jsonrpc":"2.0","id":)";

// The id of one response as this server writes it ({"jsonrpc":"2.0","id":...}), raw; nullopt when it is none.
std::optional<std::string_view> responseId(std::string_view obj) {
  obj = trim(obj);
  if (!obj.starts_with(kResponseHead)) return std::nullopt;
  std::string_view rest = obj.substr(kResponseHead.size());
  auto n = scanValue(rest, 2);
  if (!n) return std::nullopt;
  return trim(rest.substr(0, *n));
}

// The id goes in raw, so a string id must come with its quotes and escapes; only the message is
// quoted here.
std::string errorAnswer(std::string_view id, int code, std::string_view message) {
  return std::string(kResponseHead) + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + quote(message) + "}}";
}

}  // namespace

std::string connectionError(int code, std::string_view message) { return errorAnswer("null", code, message); }

std::optional<std::string> refusedAnswer(std::string_view answer) {
  answer = trim(answer);
  if (answer.empty()) return std::nullopt;
  if (answer.front() == '{') {
    auto id = responseId(answer);
    if (!id) return std::nullopt;
    return errorAnswer(*id, kServerError, kSendBusyText);
  }
  if (answer.front() != '[') return std::nullopt;
  // A batch: each element found by its brackets (the whole answer is not read again as JSON).
  std::string out = "[";
  size_t at = 1;
  for (;;) {
    while (at < answer.size() && std::isspace(static_cast<unsigned char>(answer[at]))) ++at;
    if (at >= answer.size()) return std::nullopt;
    // Holds only before the first element, so "[]" stays "[]", while a "]" after a comma fails the
    // next check.
    if (answer[at] == ']' && out.size() == 1) break;
    if (answer[at] != '{') return std::nullopt;
    BracketExtent extent;
    auto len = extent.find(answer.substr(at));
    if (!len) return std::nullopt;
    auto id = responseId(answer.substr(at, *len));
    if (!id) return std::nullopt;
    if (out.size() > 1) out += ',';
    out += errorAnswer(*id, kServerError, kSendBusyText);
    at += *len;
    while (at < answer.size() && std::isspace(static_cast<unsigned char>(answer[at]))) ++at;
    if (at < answer.size() && answer[at] == ',') {
      ++at;
      continue;
    }
    if (at < answer.size() && answer[at] == ']') break;
    return std::nullopt;
  }
  return out + "]";
}

std::string queueFullText(size_t maxBytes) {
  return "send queue full: more than " + std::to_string(maxBytes) + " bytes waiting";
}

}  // namespace eth::rpc
