/*
 * Calls the BigQuery REST API for one project. New settles the credentials and the endpoint; after
 * that each operation builds a path and perhaps a JSON body and goes through call, which adds the
 * bearer token, sends the request and turns an answer outside 2xx into an error. The list
 * operations follow page tokens until none is left. Table schemas are checked locally by
 * Schema::Parse, before any request is made.
 */
#include "src/analytics/bigquery/client.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "eth/common/nesting.hpp"
#include "src/analytics/bigquery/http.hpp"
#include "src/client/api/http_client.hpp"

namespace vyn::analytics::bigquery {

using client::api::Escape;
using client::api::SecureOrLoopback;

namespace {

// Held in upper case; look names up through upper(), since the comparison is exact.
const std::set<std::string, std::less<>> kTypes = {"STRING",  "BYTES",    "INTEGER",   "INT64",     "FLOAT",  "FLOAT64",
                                                   "NUMERIC", "BIGNUMERIC", "BOOLEAN", "BOOL",      "TIMESTAMP", "DATE",
                                                   "TIME",    "DATETIME", "GEOGRAPHY", "JSON",      "RECORD", "STRUCT",
                                                   "INTERVAL", "DECIMAL", "BIGDECIMAL", "RANGE"};

std::string upper(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Checks one level of fields and calls itself for records, returning the first problem found or
// nullptr. where grows with the nesting: a bad first subfield of the second top-level field is
// reported at "[1].fields[0]".
errors::Err checkFields(const nlohmann::json& fields, const std::string& where) {
  static const auto fail = errors::Template("parse table schema", errors::K::Invalid);
  if (!fields.is_array()) return fail("path", where, "reason", "expected an array of fields");
  std::set<std::string> names;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const std::string at = where + "[" + std::to_string(i) + "]";
    if (!f.is_object()) return fail("path", at, "reason", "expected a field object");
    if (!f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>().empty())
      return fail("path", at, "reason", "field without name");
    const std::string name = f["name"];
    // Names are compared without regard to case, so "Id" and "ID" collide. The set belongs to this
    // call, so a nested record may reuse a name from an outer level.
    if (!names.insert(upper(name)).second) return fail("path", at, "reason", "duplicate field name", "name", name);
    if (!f.contains("type") || !f["type"].is_string() || !kTypes.contains(upper(f["type"])))
      return fail("path", at, "reason", "unknown field type", "name", name);
    if (f.contains("mode")) {
      if (!f["mode"].is_string()) return fail("path", at, "reason", "invalid mode", "name", name);
      const std::string mode = upper(f["mode"]);
      // An empty mode is accepted, like an absent one.
      if (mode != "NULLABLE" && mode != "REQUIRED" && mode != "REPEATED" && !mode.empty())
        return fail("path", at, "reason", "invalid mode", "name", name);
    }
    const std::string type = upper(f["type"]);
    if (type == "RECORD" || type == "STRUCT") {
      if (!f.contains("fields")) return fail("path", at, "reason", "record without fields", "name", name);
      // Subfields follow the same rules as top-level fields, so an empty array of them passes
      // while a non-array fails.
      if (auto e = checkFields(f["fields"], at + ".fields")) return e;
    }
  }
  return nullptr;
}

// "googleapi: Error 404: Not found: Dataset p:d, notFound" from an error answer.
std::string apiError(long status, const std::string& body) {
  // A body that is nested too deeply or is not JSON ends up as a non-object and is quoted as plain
  // text below.
  auto j = eth::jsonDepthWithin(body) ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json();
  std::string msg = "googleapi: Error " + std::to_string(status);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    if (e.contains("message") && e["message"].is_string()) msg += ": " + e["message"].get<std::string>();
    // Only the first entry's reason is added, after the message.
    if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty() && e["errors"][0].contains("reason"))
      msg += ", " + e["errors"][0]["reason"].get<std::string>();
  } else if (!body.empty()) {
    // Covers answers without an error object, such as an HTML page from a proxy; the cut at 200
    // bytes keeps the error short.
    msg += ": " + body.substr(0, 200);
  }
  return msg;
}

}  // namespace

errors::Result<Schema> Schema::Parse(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  // Tested apart from the field checks so that broken JSON is not reported as a missing array.
  if (j.is_discarded()) return std::unexpected(errors::E("parse table schema", errors::K::Invalid, "reason", "not valid JSON"));
  if (auto e = checkFields(j, "")) return std::unexpected(e);
  // Re-serialized from the parsed value, which drops the caller's whitespace.
  return Schema{j.dump()};
}

// Fails early, before any request, when the credentials do not load or either URL is unfit to
// receive them.
errors::Result<std::shared_ptr<Client>> Client::New(const ClientConfig& conf) {
  static const auto fail = errors::Template("new BigQuery client", errors::K::Invalid);
  auto account = ServiceAccount::Find(conf.credentialsFile);
  if (!account) return std::unexpected(fail(account.error()));
  std::shared_ptr<Client> c(new Client());
  c->project_ = conf.project;
  // Trailing slashes are stripped next because call appends a path that begins with one.
  c->endpoint_ = conf.endpoint.empty() ? std::string(kDefaultEndpoint) : conf.endpoint;
  while (!c->endpoint_.empty() && c->endpoint_.back() == '/') c->endpoint_.pop_back();
  // The endpoint receives the bearer token and the token URI receives the signed assertion, so
  // both have to pass this test.
  if (!SecureOrLoopback(c->endpoint_))
    return std::unexpected(fail("endpoint", c->endpoint_, "reason", "credentials are sent only over https or to a loopback host"));
  if (!SecureOrLoopback((*account)->TokenUri()))
    return std::unexpected(fail("token_uri", (*account)->TokenUri(), "reason", "credentials are sent only over https or to a loopback host"));
  // This moves the account out, so the token URI check has to come before it.
  c->tokens_ = std::make_unique<TokenSource>(std::move(*account), std::string(kBigQueryScope));
  return c;
}

// Returns the body of a 2xx answer. path is appended as it stands, so callers pass it with a
// leading slash and with names already escaped. The deadline d covers fetching a token, when one
// is needed, and the request itself.
errors::Result<std::string> Client::call(const std::string& method, const std::string& path, const std::string& body,
                                         Deadline d) const {
  auto token = tokens_->Token(d);
  if (!token) return std::unexpected(token.error());
  HttpRequest req;
  req.method = method;
  req.url = endpoint_ + "/bigquery/v2/projects/" + Escape(project_) + path;
  req.headers = {{"Authorization", "Bearer " + *token}};
  // GET and DELETE calls pass an empty body and so declare no content type.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.deadline = d;
  auto resp = Send(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(errors::E("bigquery " + method, errors::K::Invalid, errors::Str(apiError(resp->status, resp->body)),
                                     "path", path, "http_status_code", resp->status));
  return std::move(resp->body);
}

// Gathers all pages into one list under a single deadline. A failure on a later page returns the
// error and drops the names already gathered.
errors::Result<std::vector<std::string>> Client::ListDatasets(Deadline d) const {
  std::vector<std::string> out;
  std::string page;
  do {
    // The query string already starts with all=true, so the page token is joined with '&'.
    auto body = call("GET", "/datasets?all=true" + (page.empty() ? std::string() : "&pageToken=" + Escape(page)), "", d);
    if (!body) return std::unexpected(body.error());
    auto j = eth::jsonDepthWithin(*body) ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    page.clear();
    if (!j.is_object()) return std::unexpected(errors::E("bigquery list datasets", errors::K::Invalid, "reason", "bad answer"));
    // An answer without "datasets" counts as an empty page, so a project that has none gives an
    // empty list.
    for (const auto& ds : j.value("datasets", nlohmann::json::array()))
      if (ds.contains("datasetReference")) out.push_back(ds["datasetReference"].value("datasetId", ""));
    // The last page carries no token; the empty default then ends the loop.
    page = j.value("nextPageToken", "");
  } while (!page.empty());
  return out;
}

errors::Err Client::CreateDataset(const std::string& dataset, Deadline d) const {
  nlohmann::json body = {{"datasetReference", {{"projectId", project_}, {"datasetId", dataset}}}};
  auto r = call("POST", "/datasets", body.dump(), d);
  // A null Err means success; the answer's body is not used.
  return r ? nullptr : r.error();
}

errors::Result<std::vector<std::string>> Client::ListTables(const std::string& dataset, Deadline d) const {
  std::vector<std::string> out;
  std::string page;
  do {
    // Pages as ListDatasets does, but the page token is the only query parameter here and so
    // starts with '?'.
    auto body = call("GET", "/datasets/" + Escape(dataset) + "/tables" + (page.empty() ? std::string() : "?pageToken=" + Escape(page)), "", d);
    if (!body) return std::unexpected(body.error());
    auto j = eth::jsonDepthWithin(*body) ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    page.clear();
    if (!j.is_object()) return std::unexpected(errors::E("bigquery list tables", errors::K::Invalid, "reason", "bad answer"));
    for (const auto& t : j.value("tables", nlohmann::json::array()))
      if (t.contains("tableReference")) out.push_back(t["tableReference"].value("tableId", ""));
    page = j.value("nextPageToken", "");
  } while (!page.empty());
  return out;
}

errors::Err Client::DeleteTable(const std::string& dataset, const std::string& table, Deadline d) const {
  // Both names are escaped so that a character such as '/' stays within its path segment.
  auto r = call("DELETE", "/datasets/" + Escape(dataset) + "/tables/" + Escape(table), "", d);
  return r ? nullptr : r.error();
}

errors::Err Client::CreateTable(const std::string& dataset, const std::string& table, const Schema& schema, Deadline d) const {
  // fieldsJson is parsed back so that it nests as an array, not as a quoted string. This parse
  // throws on malformed text, so the schema should be one that Schema::Parse returned.
  nlohmann::json body = {{"tableReference", {{"projectId", project_}, {"datasetId", dataset}, {"tableId", table}}},
                         {"schema", {{"fields", nlohmann::json::parse(schema.fieldsJson)}}}};
  auto r = call("POST", "/datasets/" + Escape(dataset) + "/tables", body.dump(), d);
  return r ? nullptr : r.error();
}

errors::Err Client::InsertAll(const std::string& dataset, const std::string& table, const std::vector<InsertRow>& rows,
                              Deadline d) const {
  // The body is assembled as text, so rows that are already JSON need no parsing. The options tell
  // the table to store the valid rows even if others fail, and to ignore values that match no
  // column.
  std::string body = R"({"kind":"bigquery#tableDataInsertAllRequest","skipInvalidRows":true,"ignoreUnknownValues":true,"rows":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) body.push_back(',');
    body += "{\"insertId\":";
    // Serialized through the JSON library so that quotes and control characters in the id are
    // escaped.
    body += nlohmann::json(rows[i].insertId).dump();
    body += ",\"json\":";
    // Copied verbatim: each row has to be one complete JSON object, or the whole body stops being
    // valid JSON.
    body += rows[i].json;
    body.push_back('}');
  }
  body += "]}";
  auto r = call("POST", "/datasets/" + Escape(dataset) + "/tables/" + Escape(table) + "/insertAll", body, d);
  if (!r) return r.error();
  // A 2xx status does not mean that every row was stored; rejected rows are listed in the answer
  // itself.
  auto j = eth::jsonDepthWithin(*r) ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json();
  if (!j.is_object() || !j.contains("insertErrors") || !j["insertErrors"].is_array() || j["insertErrors"].empty()) return nullptr;
  // The rows the table rejected: "N row insertions failed (row 3: invalid: no such field x; ...)".
  std::string detail;
  for (const auto& ie : j["insertErrors"]) {
    if (!detail.empty()) detail += "; ";
    // index is the row's position in this request, counted from 0; -1 stands in when the answer
    // gives none.
    detail += "row " + std::to_string(ie.value("index", -1));
    for (const auto& e : ie.value("errors", nlohmann::json::array()))
      detail += ": " + e.value("reason", std::string()) + ": " + e.value("message", std::string());
  }
  // One entry for row 3 gives "1 row insertions failed (row 3: invalid: no such field x)". The
  // count is also attached as a number, so a caller need not read it out of the text.
  return errors::E("bigquery insertAll", errors::K::Invalid,
                   errors::Str(std::to_string(j["insertErrors"].size()) + " row insertions failed (" + detail + ")"),
                   "rejected", static_cast<int64_t>(j["insertErrors"].size()));
}

}  // namespace vyn::analytics::bigquery
