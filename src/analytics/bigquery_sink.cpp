/*
 * Prepares the dataset and table, then buffers rows as JSON and hands full batches to a worker
 * pool. PutData fills savers_ and at a batch boundary calls putSaver, which blocks until the
 * worker has run the put; OnDone sends the remainder the same way. The buffer and the row counter
 * are guarded by mtx_, which the caller holds for the whole put, so work on the pool must not lock
 * it. A failure travels back through submitErr_ under errMu_, which may be taken while mtx_ is
 * held but not the other way round.
 */
#include "src/analytics/bigquery_sink.hpp"

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "src/log/log.hpp"

namespace vyn::analytics {
namespace {

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/analytics");
  return l;
}

using Clock = std::chrono::steady_clock;

}  // namespace

errors::Result<std::shared_ptr<BigQuerySink>> BigQuerySink::New(const BigQuerySinkConfig& conf, BigQueryTiming timing) {
  auto fail = [&](errors::Err cause) {
    return std::unexpected(errors::Err(errors::E("NewBigQuerySink", errors::K::Invalid, "projectID", conf.projectId, "dataSetID",
                                                 conf.dataSetId, "tableID", conf.tableId, "schemaPath", conf.schemaPath,
                                                 "replace", conf.replace, "doRetry", conf.retry, cause)));
  };
  auto client = bigquery::Client::New({conf.projectId, conf.credentialsFile, conf.endpoint});
  if (!client) return fail(client.error());

  // The schema is read and parsed before the first dataset or table call, so a bad file fails New
  // with nothing created or deleted.
  std::ifstream in(conf.schemaPath, std::ios::binary);
  if (!in) return fail(errors::E("read schema file", errors::K::IO, "file", conf.schemaPath, "reason", "cannot open"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto schema = bigquery::Schema::Parse(ss.str());
  if (!schema) return fail(schema.error());

  // Evaluated anew for each call, so each one gets the full setupLimit rather than a share of it.
  auto deadline = [&] { return Clock::now() + timing.setupLimit; };
  auto datasets = (*client)->ListDatasets(deadline());
  if (!datasets) return fail(errors::E("checkDatasetOrTable", errors::K::Invalid, datasets.error(), "selector", "dataset"));
  if (std::find(datasets->begin(), datasets->end(), conf.dataSetId) == datasets->end()) {
    if (auto e = (*client)->CreateDataset(conf.dataSetId, deadline())) return fail(e);
  }
  auto tables = (*client)->ListTables(conf.dataSetId, deadline());
  if (!tables) return fail(errors::E("checkDatasetOrTable", errors::K::Invalid, tables.error(), "selector", "table"));
  bool exists = std::find(tables->begin(), tables->end(), conf.tableId) != tables->end();
  if (exists && conf.replace) {
    if (auto e = (*client)->DeleteTable(conf.dataSetId, conf.tableId, deadline())) return fail(e);
    // Clearing exists sends a replaced table through the same creation step as a missing one.
    exists = false;
  }
  if (!exists) {
    if (auto e = (*client)->CreateTable(conf.dataSetId, conf.tableId, *schema, deadline())) return fail(e);
  }

  std::shared_ptr<BigQuerySink> s(new BigQuerySink());
  s->client_ = std::move(*client);
  s->dataSetId_ = conf.dataSetId;
  s->tableId_ = conf.tableId;
  s->timing_ = timing;
  s->doRetry_ = conf.retry;
  s->wp_ = std::make_unique<WorkerPool>(PoolSize());
  return s;
}

BigQuerySink::~BigQuerySink() {
  // Rows still in savers_ are not sent here; OnDone has to run first to write them.
  if (wp_) wp_->Stop();
}

uint64_t BigQuerySink::PutCount() const {
  std::lock_guard lk(mtx_);
  return counter_;
}

errors::Err BigQuerySink::PutData(int64_t, Row row) {
  {
    std::lock_guard lk(errMu_);
    if (submitErr_) return submitErr_;
  }
  bigquery::InsertRow saver;
  // The id is derived before insertID joins the row, so it depends on what the caller passed in.
  saver.insertId = MakeDocId(row);
  row.insert_or_assign(std::string(kInsertIdField), Value(saver.insertId));
  AppendRowJson(saver.json, row);

  std::lock_guard lk(mtx_);
  savers_.push_back(std::move(saver));
  ++counter_;
  // With batchRows at 100 this fires at rows 100, 200 and so on. batchRows must not be 0, and
  // OnDone does not reset the counter.
  if (counter_ % static_cast<uint64_t>(timing_.batchRows) == 0) {
    putSaver(std::move(savers_));
    savers_.clear();
  }
  return nullptr;
}

// Puts one batch on the pool and waits for it (under mtx_: one put per sink is in flight).
void BigQuerySink::putSaver(std::vector<bigquery::InsertRow> rows) {
  const auto limit = doRetry_ ? timing_.attemptLimitWithRetry : timing_.attemptLimit;
  auto put = [this, limit, rows = std::move(rows)] {
    errors::Err err;
    if (!doRetry_) {
      err = putOnce(rows, limit);
    } else {
      std::string all;
      thread_local std::mt19937 rng(std::random_device{}());
      for (int attempt = 1; attempt <= timing_.attempts; ++attempt) {
        auto e = putOnce(rows, limit);
        if (!e) {
          // Failures before a success are dropped, so err stays null and the sink goes on
          // accepting rows.
          all.clear();
          break;
        }
        all += "\n#" + std::to_string(attempt) + ": " + errors::NoTraceText(e);
        if (attempt == timing_.attempts) break;
        // The shift doubles the wait: with a first delay of 1000 ms, attempt 3 is followed by 1000
        // * (1 << 2) = 4000 ms, plus 0 to 99 ms of jitter.
        auto delay = timing_.firstRetryDelay * (1 << (attempt - 1));
        if (timing_.maxJitter.count() > 0)
          delay += std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, timing_.maxJitter.count() - 1)(rng));
        std::this_thread::sleep_for(delay);
      }
      if (!all.empty()) err = errors::E("bigquery put", errors::K::IO, errors::Str("All attempts fail:" + all), "num rows", rows.size());
    }
    if (err) {
      std::lock_guard lk(errMu_);
      submitErr_ = err;
    }
  };
  if (wp_->Stopped()) {
    lg().Warn("trying to SUBMIT work to STOPPED sink queue - executing synchronously", "num rows", rows.size());
    put();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // The task refers to locals of this frame, and the wait below keeps them alive until the worker
  // is done. If the pool refuses the task, the put runs on the caller's thread instead.
  if (!wp_->Submit([&] {
        put();
        done.set_value();
      })) {
    put();
    return;
  }
  fut.wait();
}

errors::Err BigQuerySink::putOnce(const std::vector<bigquery::InsertRow>& rows, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  auto err = client_->InsertAll(dataSetId_, tableId_, rows, start + limit);
  if (err) {
    lg().Warn("got BigQuery Put error", "with retry", doRetry_, "error", errors::NoTraceText(err));
    return err;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  lg().Info("wrote row batch to BigQuery", "num rows", rows.size(), "time millis", ms);
  // Reached on success alone. The counter is atomic because the worker adds to it while
  // InsertCount reads it without a lock.
  totalInsert_ += rows.size();
  return nullptr;
}

errors::Err BigQuerySink::OnDone() {
  uint64_t count;
  {
    std::lock_guard lk(mtx_);
    // After 250 rows the last 50 are still buffered here. A second call finds the buffer empty and
    // sends nothing.
    if (!savers_.empty()) {
      putSaver(std::move(savers_));
      savers_.clear();
    }
    count = counter_;
  }
  wp_->Stop();
  lg().Info("total processed rows", "put count", count, "insert count", totalInsert_.load());
  std::lock_guard lk(errMu_);
  return submitErr_;
}

}  // namespace vyn::analytics
