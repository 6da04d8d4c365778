/*
 * Keeps projects, datasets, tables and rows in memory and serves them over HTTP to clients that
 * first trade a signed JWT for a bearer token. Requests enter at handle, which sends /token to
 * token and lets the rest through to api only with a token found in issued_. api then works on
 * projects_ under mu_ for the whole request. Inserted rows are checked by checkRecord, checkValue
 * and checkScalar, which call each other to follow nested records. The test-side readers take the
 * same lock and return copies.
 */
#include "tests/fakes/bigquery_fake.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "src/util/encoding/encoding.hpp"

namespace vyn::tests::fakes {
namespace {

using json = nlohmann::json;

// The code serves as HTTP status and as error.code in the body, and the message stands both at the
// top level and in errors[0] beside the reason.
HttpResponse googleError(int code, const std::string& message, const std::string& reason) {
  json j = {{"error", {{"code", code}, {"message", message}, {"errors", json::array({{{"reason", reason}, {"message", message}}})}}}};
  return {code, "application/json", j.dump()};
}

// Empty pieces are kept: "/a/b" gives "", "a", "b", and an empty text gives one empty piece. The
// fixed indices in handle count on the empty piece before the leading slash.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns false for a key that cannot be parsed as well as for a wrong signature. OpenSSL reports
// a mismatch as 0 and may report other errors as negative numbers, so only a result of exactly 1
// counts as success.
bool verifyRs256(const std::string& publicPem, const std::string& input, const std::string& sig) {
  // The BIO reads publicPem in place without copying it; it is freed as soon as the key has been
  // parsed out of it.
  BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// JWT segments use the URL alphabet of Base64 without padding. Input that does not decode gives
// nullopt, which token answers as a malformed assertion.
std::optional<std::string> b64urlDecode(const std::string& s) {
  auto b = util::encoding::Base64Decode(s, util::encoding::kBase64RawURL);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// Why a value does not fit a schema field; empty when it fits. Unknown members are dropped from objects.
std::string checkValue(const json& field, json& v);

// Returns the first reason found, or an empty text, and changes obj: members without a schema
// field are erased, so the caller stores what is left. The first pass checks the members that are
// there, the second looks for REQUIRED fields that are not. Names are compared without regard to
// case.
std::string checkRecord(const json& fields, json& obj) {
  if (!obj.is_object()) return "expected a record";
  for (auto it = obj.begin(); it != obj.end();) {
    const json* f = nullptr;
    for (const auto& x : fields)
      if (upper(x.value("name", "")) == upper(it.key())) f = &x;
    if (f == nullptr) {
      // erase returns the iterator after the removed member, so the loop must not advance it
      // again.
      it = obj.erase(it);  // ignoreUnknownValues
      continue;
    }
    // Each level puts its key in front, so the text becomes a path. With an INTEGER field zip
    // inside a record addr, the value "x" gives "addr: zip: Cannot convert value to integer."
    if (auto why = checkValue(*f, it.value()); !why.empty()) return it.key() + ": " + why;
    ++it;
  }
  for (const auto& x : fields) {
    if (upper(x.value("mode", "")) != "REQUIRED") continue;
    bool present = false;
    for (auto it = obj.begin(); it != obj.end(); ++it) present |= upper(it.key()) == upper(x.value("name", ""));
    if (!present) return "Missing required field: " + x.value("name", "");
  }
  return {};
}

// Null fits every type here. A type not named below, such as TIMESTAMP, is accepted unchecked
// through the last return.
std::string checkScalar(const std::string& type, const json& v, const json& field) {
  if (v.is_null()) return {};
  if (type == "STRING") return v.is_string() ? "" : "Cannot convert value to string.";
  if (type == "INTEGER" || type == "INT64") {
    if (v.is_number_integer()) return {};
    // Integers may come as text: "-12" passes, while "1.5" fails on the dot.
    if (v.is_string() && !v.get<std::string>().empty() &&
        v.get<std::string>().find_first_not_of("-0123456789") == std::string::npos)
      return {};
    return "Cannot convert value to integer.";
  }
  if (type == "FLOAT" || type == "FLOAT64" || type == "NUMERIC" || type == "BIGNUMERIC")
    return v.is_number() || v.is_string() ? "" : "Cannot convert value to floating point.";
  if (type == "BOOLEAN" || type == "BOOL") return v.is_boolean() ? "" : "Cannot convert value to boolean.";
  if (type == "RECORD" || type == "STRUCT") {
    json copy = v;
    return checkRecord(field.value("fields", json::array()), copy);
  }
  return {};
}

// A field without a type counts as STRING. REPEATED is looked at before the type, because the type
// then describes the elements and not the array. A plain record is passed on by reference, so that
// checkRecord can trim it in place.
std::string checkValue(const json& field, json& v) {
  const std::string type = upper(field.value("type", "STRING"));
  if (upper(field.value("mode", "")) == "REPEATED") {
    if (v.is_null()) return {};
    if (!v.is_array()) return "Array specified for non-repeated field or non-array for repeated field.";
    for (auto& e : v)
      if (auto why = checkScalar(type, e, field); !why.empty()) return why;
    return {};
  }
  if (type == "RECORD" || type == "STRUCT") {
    if (v.is_null()) return {};
    return checkRecord(field.value("fields", json::array()), v);
  }
  return checkScalar(type, v, field);
}

}  // namespace

std::pair<std::string, std::string> MakeRsaKeyPair(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase given, the private key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  auto text = [](BIO* b) {
    char* p = nullptr;
    // p points into the BIO's own buffer, so the text has to be copied out before the BIO is freed
    // below.
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
  };
  std::pair<std::string, std::string> out{text(priv), text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

// token compares the assertion's issuer with the fake's e-mail and its audience with TokenUri(),
// so email and tokenUri must match those for a login to succeed. Take the URI after Start, once
// the server has its port.
std::string ServiceAccountJson(const std::string& email, const std::string& privateKeyPem, const std::string& tokenUri,
                               const std::string& project) {
  json j = {{"type", "service_account"},       {"project_id", project}, {"private_key_id", "test-key-1"},
            {"private_key", privateKeyPem},    {"client_email", email}, {"client_id", "1"},
            {"token_uri", tokenUri}};
  return j.dump(2);
}

BigQueryFake::BigQueryFake(std::string clientEmail, std::string publicKeyPem)
    : clientEmail_(std::move(clientEmail)),
      publicKeyPem_(std::move(publicKeyPem)),
      server_([this](const HttpRequest& r) { return handle(r); }) {}

bool BigQueryFake::Start(uint16_t port, std::string* error) {
  auto err = server_.Start(port);
  if (!err.empty() && error) *error = err;
  return err.empty();
}

void BigQueryFake::AddTable(const std::string& p, const std::string& d, const std::string& t, const std::string& schema) {
  std::lock_guard lk(mu_);
  // Missing projects and datasets are made on the way, and an existing table is replaced together
  // with its rows and insert ids. A schema that is not JSON throws. Parsing and dumping makes
  // SchemaOf return compact text and not the caller's layout.
  projects_[p][d][t] = Table{json::parse(schema).dump(), {}, {}};
}

bool BigQueryFake::HasDataset(const std::string& p, const std::string& d) const {
  std::lock_guard lk(mu_);
  auto it = projects_.find(p);
  return it != projects_.end() && it->second.contains(d);
}

bool BigQueryFake::HasTable(const std::string& p, const std::string& d, const std::string& t) const {
  std::lock_guard lk(mu_);
  auto it = projects_.find(p);
  if (it == projects_.end()) return false;
  auto dit = it->second.find(d);
  return dit != it->second.end() && dit->second.contains(t);
}

// at() throws for a name that is missing at any level, and the catch turns that into an empty
// text.
std::string BigQueryFake::SchemaOf(const std::string& p, const std::string& d, const std::string& t) const {
  std::lock_guard lk(mu_);
  try {
    return projects_.at(p).at(d).at(t).schema;
  } catch (...) {
    return {};
  }
}

// An unknown table and a table without rows both give an empty list; HasTable tells them apart.
std::vector<std::string> BigQueryFake::Rows(const std::string& p, const std::string& d, const std::string& t) const {
  std::lock_guard lk(mu_);
  try {
    return projects_.at(p).at(d).at(t).rows;
  } catch (...) {
    return {};
  }
}

std::vector<size_t> BigQueryFake::InsertBatches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

// Replaces whatever is left of an earlier count, so n = 0 ends the failures. While this count runs
// it takes precedence over FailInsertsFrom.
void BigQueryFake::FailInsertsNext(int n, int status) {
  std::lock_guard lk(mu_);
  failLeft_ = n;
  failStatus_ = status;
}

// n is compared with the number of insertAll requests since construction, not since this call.
// With n = 3 and none made so far, two get through and the third and later ones fail. n = 0 turns
// it off.
void BigQueryFake::FailInsertsFrom(int n, int status) {
  std::lock_guard lk(mu_);
  failFrom_ = n;
  failFromStatus_ = status;
}

HttpResponse BigQueryFake::handle(const HttpRequest& r) {
  if (r.path == "/token") return token(r);
  // "/bigquery/v2/projects/p/datasets" splits into six parts, and api receives the last two, "p"
  // and "datasets". The minimum of six therefore guarantees api at least two parts.
  auto parts = split(r.path, '/');  // "", "bigquery", "v2", "projects", p, ...
  if (parts.size() < 6 || parts[1] != "bigquery" || parts[2] != "v2" || parts[3] != "projects")
    return googleError(404, "Not found: " + r.path, "notFound");
  const std::string auth = r.header("authorization");
  {
    // The lock ends with this block because api locks mu_ itself, and a std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lk(mu_);
    if (!auth.starts_with("Bearer ") || !issued_.contains(auth.substr(7)))
      return googleError(401, "Request is missing required authentication credential.", "unauthorized");
  }
  return api(r, std::vector<std::string>(parts.begin() + 4, parts.end()));
}

// Refusals are OAuth style, status 400 with error "invalid_grant", and not the shape googleError
// makes. The claims are compared only after the signature over them has been verified.
HttpResponse BigQueryFake::token(const HttpRequest& r) {
  auto bad = [](const std::string& why) {
    return HttpResponse{400, "application/json", json({{"error", "invalid_grant"}, {"error_description", why}}).dump()};
  };
  if (r.method != "POST") return bad("POST required");
  auto form = ParseQuery(r.body);
  if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return bad("unsupported grant type");
  auto parts = split(form["assertion"], '.');
  if (parts.size() != 3) return bad("malformed assertion");
  auto header = b64urlDecode(parts[0]), claims = b64urlDecode(parts[1]), sig = b64urlDecode(parts[2]);
  if (!header || !claims || !sig) return bad("malformed assertion");
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object checks below
  // refuse.
  auto h = json::parse(*header, nullptr, false), c = json::parse(*claims, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "RS256") return bad("alg must be RS256");
  // The signature covers the two segments as sent, still encoded and joined by a dot, not the
  // decoded JSON.
  if (!verifyRs256(publicKeyPem_, parts[0] + "." + parts[1], *sig)) return bad("Invalid JWT Signature.");
  if (!c.is_object() || c.value("iss", "") != clientEmail_) return bad("unknown issuer");
  if (c.value("aud", "") != TokenUri()) return bad("wrong audience");
  if (c.value("scope", "").find("https://www.googleapis.com/auth/bigquery") == std::string::npos) return bad("missing scope");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Times are in seconds. An assertion with iat 1000 and exp 4600 lasts 3600 and passes at time
  // 1000; exp 4601 would be refused. An iat up to 60 seconds ahead is allowed for clocks that
  // differ.
  if (!c.contains("exp") || !c.contains("iat") || c["exp"].get<int64_t>() <= now || c["iat"].get<int64_t>() > now + 60 ||
      c["exp"].get<int64_t>() - c["iat"].get<int64_t>() > 3600)
    return bad("Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe.");
  // The counter makes each token distinct. It is raised outside mu_, hence the atomic.
  const std::string tok = "ya29.fake-" + std::to_string(++tokens_);
  {
    std::lock_guard lk(mu_);
    issued_.insert(tok);
  }
  return {200, "application/json", json({{"access_token", tok}, {"expires_in", 3599}, {"token_type", "Bearer"}}).dump()};
}

// parts holds project, "datasets", dataset, "tables", table, "insertAll", cut off where the path
// ends. Holding mu_ throughout makes each check for an existing name and the creation after it one
// step.
HttpResponse BigQueryFake::api(const HttpRequest& r, const std::vector<std::string>& parts) {
  std::lock_guard lk(mu_);
  const std::string& project = parts[0];
  // A project comes into being when first named; datasets and tables have to be created.
  auto& datasets = projects_[project];
  // The page token is the index of the next item as text. With five items and a page size of 2,
  // the pages start at 0, 2 and 4, and the third carries no token because 4 + 2 is not below 5.
  auto page = [&](const std::vector<json>& items, const char* key) {
    size_t start = r.query.contains("pageToken") ? std::stoul(r.query.at("pageToken")) : 0;
    json j = {{key, json::array()}};
    for (size_t i = start; i < items.size() && i < start + pageSize_; ++i) j[key].push_back(items[i]);
    if (start + pageSize_ < items.size()) j["nextPageToken"] = std::to_string(start + pageSize_);
    return HttpResponse{200, "application/json", j.dump()};
  };
  if (parts.size() == 2 && parts[1] == "datasets") {
    if (r.method == "GET") {
      std::vector<json> items;
      for (const auto& [d, t] : datasets) items.push_back({{"datasetReference", {{"projectId", project}, {"datasetId", d}}}});
      return page(items, "datasets");
    }
    if (r.method == "POST") {
      auto j = json::parse(r.body, nullptr, false);
      std::string d = j.is_object() ? j["datasetReference"].value("datasetId", "") : "";
      if (d.empty()) return googleError(400, "Invalid dataset", "invalid");
      if (datasets.contains(d)) return googleError(409, "Already Exists: Dataset " + project + ":" + d, "duplicate");
      datasets[d];
      return {200, "application/json", j.dump()};
    }
  }
  if (parts.size() < 3 || parts[1] != "datasets") return googleError(404, "Not found", "notFound");
  const std::string& dataset = parts[2];
  // find is used because operator[] would create the dataset that was asked for.
  auto dit = datasets.find(dataset);
  if (dit == datasets.end()) return googleError(404, "Not found: Dataset " + project + ":" + dataset, "notFound");
  Tables& tables = dit->second;
  if (parts.size() == 4 && parts[3] == "tables") {
    if (r.method == "GET") {
      std::vector<json> items;
      for (const auto& [t, x] : tables) items.push_back({{"tableReference", {{"projectId", project}, {"datasetId", dataset}, {"tableId", t}}}});
      return page(items, "tables");
    }
    if (r.method == "POST") {
      auto j = json::parse(r.body, nullptr, false);
      std::string t = j.is_object() && j.contains("tableReference") ? j["tableReference"].value("tableId", "") : "";
      if (t.empty()) return googleError(400, "Invalid table", "invalid");
      if (tables.contains(t)) return googleError(409, "Already Exists: Table " + project + ":" + dataset + "." + t, "duplicate");
      // A table made without a schema has no fields, so each member of a row counts as unknown and
      // the row is stored as {}.
      tables[t] = Table{j.contains("schema") ? j["schema"].value("fields", json::array()).dump() : "[]", {}, {}};
      ++tablesCreated_;
      return {200, "application/json", j.dump()};
    }
  }
  if (parts.size() < 5 || parts[3] != "tables") return googleError(404, "Not found", "notFound");
  const std::string& table = parts[4];
  auto tit = tables.find(table);
  if (tit == tables.end()) return googleError(404, "Not found: Table " + project + ":" + dataset + "." + table, "notFound");
  if (parts.size() == 5 && r.method == "DELETE") {
    // The insert ids go with the table, so a table created again under this name accepts the old
    // ids.
    tables.erase(tit);
    ++tablesDeleted_;
    return {204, "", ""};
  }
  if (parts.size() == 6 && parts[5] == "insertAll" && r.method == "POST") {
    // Counted before the failure settings and the body checks, so failed and malformed requests
    // also move the count towards failFrom_.
    ++inserts_;
    if (failLeft_ > 0) {
      --failLeft_;
      return googleError(failStatus_, "failing on purpose", "backendError");
    }
    if (failFrom_ > 0 && inserts_ >= failFrom_) return googleError(failFromStatus_, "failing on purpose", "backendError");
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("rows") || !j["rows"].is_array()) return googleError(400, "No rows present in the request.", "invalid");
    // Counts the rows as sent, including those refused or dropped as duplicates below. Requests
    // that failed above leave no entry.
    batches_.push_back(j["rows"].size());
    const json fields = json::parse(tit->second.schema);
    json errors = json::array();
    // Rows are collected first and stored only once all are checked. If the second of three rows
    // is bad, errors holds index 1, and nothing is stored unless skipInvalidRows is set, in which
    // case rows 0 and 2 are.
    std::vector<std::pair<std::string, json>> valid;
    for (size_t i = 0; i < j["rows"].size(); ++i) {
      json row = j["rows"][i].value("json", json::object());
      std::string why = checkRecord(fields, row);
      if (!why.empty()) {
        errors.push_back({{"index", i}, {"errors", json::array({{{"reason", "invalid"}, {"message", why}}})}});
        continue;
      }
      valid.emplace_back(j["rows"][i].value("insertId", ""), std::move(row));
    }
    if (errors.empty() || j.value("skipInvalidRows", false)) {
      for (auto& [id, row] : valid) {
        // A repeated id is dropped within one request as well as across requests; rows without an
        // id are not compared.
        if (!id.empty() && !tit->second.insertIds.insert(id).second) continue;  // seen before: dropped
        tit->second.rows.push_back(row.dump());
      }
    }
    json out = {{"kind", "bigquery#tableDataInsertAllResponse"}};
    if (!errors.empty()) out["insertErrors"] = errors;
    // Refused rows still give status 200, so a client has to look at insertErrors.
    return {200, "application/json", out.dump()};
  }
  return googleError(404, "Not found", "notFound");
}

}  // namespace vyn::tests::fakes
