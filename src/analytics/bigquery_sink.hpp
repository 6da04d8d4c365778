#pragma once
// The BigQuery sink: streams rows into one table. At construction the dataset and the table are made
// when missing (the table from a schema file in BigQuery's JSON schema form), or the table is replaced.
// Rows go out in batches of 100, each row with its row id as insert id (BigQuery drops rows it has seen
// with the same id) and as the field "insertID"; a put has a time limit per attempt and, with retries on,
// up to 6 attempts 1, 2, 4, 8 and 16 s apart (plus a random extra below 100 ms).
//
// A failed put does not fail the PutData that triggered it: it fails every later PutData and OnDone.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/analytics/bigquery/client.hpp"
#include "src/analytics/sink.hpp"
#include "src/analytics/workpool.hpp"

namespace vyn::analytics {

struct BigQuerySinkConfig {
  std::string projectId, dataSetId, tableId, schemaPath;
  bool replace = false;
  bool retry = false;
  std::string credentialsFile;  // empty: GOOGLE_APPLICATION_CREDENTIALS, then the default credentials
  std::string endpoint;         // empty: the public BigQuery endpoint
};

// Timing of puts; tests shorten it.
struct BigQueryTiming {
  int batchRows = 100;
  int attempts = 6;
  std::chrono::milliseconds firstRetryDelay{1000};
  std::chrono::milliseconds maxJitter{100};
  std::chrono::milliseconds attemptLimitWithRetry{10000};
  std::chrono::milliseconds attemptLimit{30000};
  std::chrono::milliseconds setupLimit{60000};  // each dataset and table call at construction
};

class BigQuerySink final : public DataSink {
 public:
  // Fails with op "NewBigQuerySink", kind Invalid, the settings as fields and the failure as cause.
  static errors::Result<std::shared_ptr<BigQuerySink>> New(const BigQuerySinkConfig& conf, BigQueryTiming timing = {});
  ~BigQuerySink() override;

  errors::Err PutData(int64_t tsMillis, Row row) override;
  errors::Err OnDone() override;

  uint64_t PutCount() const;
  uint64_t InsertCount() const { return totalInsert_.load(); }

 private:
  BigQuerySink() = default;
  void putSaver(std::vector<bigquery::InsertRow> rows);
  errors::Err putOnce(const std::vector<bigquery::InsertRow>& rows, std::chrono::milliseconds limit);

  std::shared_ptr<bigquery::Client> client_;
  std::string dataSetId_, tableId_;
  BigQueryTiming timing_;
  bool doRetry_ = false;
  mutable std::mutex mtx_;
  uint64_t counter_ = 0;
  std::vector<bigquery::InsertRow> savers_;
  std::unique_ptr<WorkerPool> wp_;
  std::mutex errMu_;
  errors::Err submitErr_;
  std::atomic<uint64_t> totalInsert_{0};
};

}  // namespace vyn::analytics
