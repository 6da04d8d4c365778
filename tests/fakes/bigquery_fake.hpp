#pragma once
// A stand-in for BigQuery's REST API v2 and its OAuth token endpoint on 127.0.0.1.
//
//   POST /token        grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<JWT>: the assertion's
//                      RS256 signature is checked against the service account's public key, and its issuer,
//                      audience, scope and times; a bearer token comes back.
//   /bigquery/v2/projects/{p}/datasets[/{d}/tables[/{t}[/insertAll]]]: list, create and delete datasets and
//                      tables; streaming inserts with insert-id deduplication, schema checks of rows
//                      (skipInvalidRows, ignoreUnknownValues) and per-row insert errors.
// Every API call needs a token issued by /token. Start it by hand with vyn-fake-bigquery.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {

class BigQueryFake {
 public:
  // The account the token endpoint accepts: its e-mail and RSA public key (PEM).
  BigQueryFake(std::string clientEmail, std::string publicKeyPem);
  bool Start(uint16_t port = 0, std::string* error = nullptr);
  void Stop() { server_.Stop(); }
  std::string Endpoint() const { return server_.BaseUrl(); }
  std::string TokenUri() const { return server_.BaseUrl() + "/token"; }

  // Makes a table (and its dataset) with a schema (the JSON array of fields).
  void AddTable(const std::string& project, const std::string& dataset, const std::string& table, const std::string& schemaJson);
  bool HasDataset(const std::string& project, const std::string& dataset) const;
  bool HasTable(const std::string& project, const std::string& dataset, const std::string& table) const;
  std::string SchemaOf(const std::string& project, const std::string& dataset, const std::string& table) const;
  // Stored rows as JSON object texts, in insertion order.
  std::vector<std::string> Rows(const std::string& project, const std::string& dataset, const std::string& table) const;
  // The number of rows in each insertAll request, in order.
  std::vector<size_t> InsertBatches() const;
  int TokensIssued() const { return tokens_.load(); }
  int TablesCreated() const { return tablesCreated_.load(); }
  int TablesDeleted() const { return tablesDeleted_.load(); }

  // The next n insertAll requests fail with this status (nothing stored).
  void FailInsertsNext(int n, int status);
  // insertAll requests fail from the n-th on (1-based), permanently.
  void FailInsertsFrom(int n, int status);
  // List answers hold at most this many items per page (paging with nextPageToken).
  void SetPageSize(size_t n) { pageSize_ = n; }

 private:
  struct Table {
    std::string schema;  // fields array
    std::vector<std::string> rows;
    std::set<std::string> insertIds;
  };
  using Tables = std::map<std::string, Table>;
  HttpResponse handle(const HttpRequest& r);
  HttpResponse token(const HttpRequest& r);
  HttpResponse api(const HttpRequest& r, const std::vector<std::string>& parts);

  std::string clientEmail_, publicKeyPem_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Tables>> projects_;  // project -> dataset -> tables
  std::set<std::string> issued_;
  std::vector<size_t> batches_;
  int failLeft_ = 0, failStatus_ = 500, failFrom_ = 0, failFromStatus_ = 500, inserts_ = 0;
  size_t pageSize_ = 1000;
  std::atomic<int> tokens_{0}, tablesCreated_{0}, tablesDeleted_{0};
  HttpServer server_;
};

// An RSA key pair for tests: {private key PKCS#8 PEM, public key PEM}.
std::pair<std::string, std::string> MakeRsaKeyPair(int bits = 2048);
// A service-account key file's JSON for the fake.
std::string ServiceAccountJson(const std::string& email, const std::string& privateKeyPem, const std::string& tokenUri,
                               const std::string& project = "test-project");

}  // namespace vyn::tests::fakes
