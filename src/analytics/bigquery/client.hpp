#pragma once
// A BigQuery client over the REST API v2: datasets and tables of one project, and streaming inserts.
//
//   auto c = bigquery::Client::New({.project = "p", .credentialsFile = "/etc/vyn/sa.json"});
//   auto tables = (*c)->ListTables("analytics", deadline);
//   (*c)->InsertAll("analytics", "usage", rows, deadline);   // rows: {insert id, JSON object text}
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/analytics/bigquery/auth.hpp"
#include "src/errors/errors.hpp"

namespace vyn::analytics::bigquery {

inline constexpr std::string_view kDefaultEndpoint = "https://bigquery.googleapis.com";

struct ClientConfig {
  std::string project;
  std::string credentialsFile;  // empty: GOOGLE_APPLICATION_CREDENTIALS, then the default credentials
  std::string endpoint;         // empty: kDefaultEndpoint
};

// A table schema in BigQuery's JSON form: an array of {"name", "type", "mode", "description", "fields"}.
// Parse checks the names, types and modes and nesting and keeps the array for table creation.
struct Schema {
  std::string fieldsJson;  // the array, compact
  static errors::Result<Schema> Parse(std::string_view json);
};

struct InsertRow {
  std::string insertId;
  std::string json;  // one JSON object
};

class Client {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  static errors::Result<std::shared_ptr<Client>> New(const ClientConfig& conf);

  errors::Result<std::vector<std::string>> ListDatasets(Deadline d) const;
  errors::Err CreateDataset(const std::string& dataset, Deadline d) const;
  errors::Result<std::vector<std::string>> ListTables(const std::string& dataset, Deadline d) const;
  errors::Err DeleteTable(const std::string& dataset, const std::string& table, Deadline d) const;
  errors::Err CreateTable(const std::string& dataset, const std::string& table, const Schema& schema, Deadline d) const;
  // Streams rows with both options on: invalid rows are skipped, unknown fields ignored. Rows the table
  // rejects make the call fail, listing them, while the other rows are stored.
  errors::Err InsertAll(const std::string& dataset, const std::string& table, const std::vector<InsertRow>& rows,
                        Deadline d) const;

  const std::string& Project() const { return project_; }

 private:
  Client() = default;
  errors::Result<std::string> call(const std::string& method, const std::string& path, const std::string& body, Deadline d) const;

  std::string project_;
  std::string endpoint_;
  std::unique_ptr<TokenSource> tokens_;
};

}  // namespace vyn::analytics::bigquery
