/*
 * Converts the content records to and from JSON and answers which identifier of a content handle
 * applies. Writing appends members to a string that starts as "{", with helpers that place the
 * commas. Reading goes through parse, which yields a JSON object or an error, then through readQ
 * and readPart for the nested records. Each FromJSON fills a local record and moves it to the
 * caller only at the end, so a failure leaves the caller's record as it was.
 */
#include "src/client/api/types.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::client::api {
namespace {

using Json = nlohmann::json;

void member(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  // The text starts as "{", so a size above 1 means that a member is already there and a comma is
  // due.
  if (out.size() > 1) out += ',';
  util::jsonutil::appendQuoted(out, key);
  out += ':';
  util::jsonutil::appendQuoted(out, value);
}

// The value is inserted unquoted and unchecked, so it must already be valid JSON, such as a number
// or the result of ToJSON.
void rawMember(std::string& out, std::string_view key, std::string_view json) {
  if (out.size() > 1) out += ',';
  util::jsonutil::appendQuoted(out, key);
  out += ':';
  out += json;
}

errors::Err decodeFail(const std::string& what) {
  return errors::E("decode", errors::K::Invalid, "reason", what);
}

// Reads the text members of a content reference; a member of another JSON type is an error.
errors::Err readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing or null member is no error and leaves the target as it was, which is empty for the
  // fresh records used here.
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return decodeFail(std::string("member is not a text: ") + key);
  out = it->get<std::string>();
  return nullptr;
}

errors::Err readQ(const Json& j, Q& q) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return decodeFail("content is not an object");
  using Member = std::pair<const char*, std::string*>;
  for (auto [k, p] : {Member{"id", &q.Id}, Member{"type", &q.Type}, Member{"write_token", &q.WriteToken},
                      Member{"hash", &q.Hash}})
    if (auto e = readText(j, k, *p)) return e;
  return nullptr;
}

errors::Err readPart(const Json& j, QPart& p) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return decodeFail("part is not an object");
  if (auto e = readText(j, "hash", p.Hash)) return e;
  if (auto e = readText(j, "write_token", p.WriteToken)) return e;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // A number written with a fraction, such as 1.0, is refused too, as the parser stores it as
    // floating point.
    if (!it->is_number_integer()) return decodeFail("part size is not an integer");
    p.Size = it->get<std::int64_t>();
  }
  return nullptr;
}

errors::Result<Json> parse(std::string_view json) {
  // The nesting depth is checked on the raw text, before the parser builds anything from it.
  if (!eth::jsonDepthWithin(json)) return std::unexpected(decodeFail(eth::nestingError()));
  // With exceptions turned off the parser reports bad input as a discarded value, which has to be
  // tested before any other use.
  auto j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return std::unexpected(decodeFail("invalid JSON"));
  if (!j.is_object()) return std::unexpected(decodeFail("not a JSON object"));
  return j;
}

}  // namespace

errors::Result<format::id::ID> Q::ID() const {
  auto [id, err] = format::id::Q.FromString(Id);
  if (err) return std::unexpected(err);
  return id;
}

std::string ToJSON(const Q& q) {
  std::string out = "{";
  member(out, "id", q.Id);
  member(out, "type", q.Type);
  member(out, "write_token", q.WriteToken);
  member(out, "hash", q.Hash);
  return out + "}";
}

std::string ToJSON(const QPart& p) {
  std::string out = "{";
  member(out, "hash", p.Hash);
  if (p.Size != 0) rawMember(out, "size", std::to_string(p.Size));
  member(out, "write_token", p.WriteToken);
  return out + "}";
}

std::string ToJSON(const QPartInfo& p) {
  std::string out = "{";
  rawMember(out, "content", ToJSON(p.Content));
  rawMember(out, "part", ToJSON(p.Part));
  return out + "}";
}

std::string ToJSON(const QPartList& p) {
  std::string out = "{";
  rawMember(out, "content", ToJSON(p.Content));
  std::string parts = "[";
  for (auto& part : p.Parts) {
    if (parts.size() > 1) parts += ',';
    parts += ToJSON(part);
  }
  // The list is written even without parts, as "[]", unlike the empty texts and zero sizes, which
  // are left out.
  rawMember(out, "parts", parts + "]");
  return out + "}";
}

errors::Err FromJSON(std::string_view json, Q& out) {
  auto j = parse(json);
  if (!j) return j.error();
  // Starting from an empty record also means that members absent from the JSON come out empty
  // instead of keeping the caller's old values.
  Q q;
  if (auto e = readQ(*j, q)) return e;
  out = std::move(q);
  return nullptr;
}

errors::Err FromJSON(std::string_view json, QPartInfo& out) {
  auto j = parse(json);
  if (!j) return j.error();
  QPartInfo p;
  if (auto it = j->find("content"); it != j->end())
    if (auto e = readQ(*it, p.Content)) return e;
  if (auto it = j->find("part"); it != j->end())
    if (auto e = readPart(*it, p.Part)) return e;
  out = std::move(p);
  return nullptr;
}

errors::Err FromJSON(std::string_view json, QPartList& out) {
  auto j = parse(json);
  if (!j) return j.error();
  QPartList p;
  if (auto it = j->find("content"); it != j->end())
    if (auto e = readQ(*it, p.Content)) return e;
  // A missing or null list reads as no parts. A null element inside the list still adds an empty
  // part, since readPart accepts null.
  if (auto it = j->find("parts"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return decodeFail("parts is not a list");
    for (auto& e : *it) {
      QPart part;
      if (auto err = readPart(e, part)) return err;
      p.Parts.push_back(std::move(part));
    }
  }
  out = std::move(p);
  return nullptr;
}

errors::Err Content::CheckContentDraft() const {
  static const auto fail = errors::Template("check content draft");
  if (Q.Id.empty()) return fail("reason", "no ID");
  if (Q.WriteToken.empty()) return fail("reason", "no write token");
  if (!Q.Hash.empty()) return fail("reason", "not a draft", "hash", Q.Hash);
  return nullptr;
}

errors::Result<std::string> Content::EnsureFinalized() const {
  static const auto fail = errors::Template("ensure finalized");
  if (Q.Id.empty()) return std::unexpected(fail("reason", "no content ID"));
  // A write token alone marks a draft; when a hash is present as well, the content counts as
  // finalized and the hash is returned. The id is required in either case.
  if (!Q.WriteToken.empty() && Q.Hash.empty())
    return std::unexpected(fail("reason", "draft content", "write_token", Q.WriteToken));
  return Q.Hash.empty() ? Q.Id : Q.Hash;
}

std::string Content::ioh() const {
  // The hash wins over the write token, so a handle that holds both addresses the version, not the
  // draft.
  if (!Q.Hash.empty()) return Q.Hash;
  if (!Q.WriteToken.empty()) return Q.WriteToken;
  return Q.Id;
}

}  // namespace vyn::client::api
