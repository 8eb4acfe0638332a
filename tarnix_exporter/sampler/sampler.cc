#include "tarnix_exporter/sampler/sampler.h"

#include <mutex>

#include "platform/log/log.h"
#include "platform/sql/mapper.h"
#include "tarnix_exporter/sampler/activities.h"
#include "tarnix_exporter/sampler/cluster_info.h"
#include "tarnix_exporter/sampler/events.h"
#include "tarnix_exporter/sampler/pipeline_batches.h"

namespace tarnix::sampler {
namespace {

// The package lock and what it guards. Never held during a query or a write.
std::mutex state_mu;
std::string cluster_id;
uint64_t last_event_time = 0;
uint64_t last_batch_id = 0;

// Set while the command line is parsed, only read afterwards.
bool sample_queries = false;

}  // namespace

void DefineFlags(platform::flags::FlagSet& flags) {
  flags.Bool("sample.queries", "include mv_queries with sample.activities", false, &sample_queries);
}

std::vector<std::pair<SamplerPtr, bool>> SamplerRegistry() {
  return {
      {std::make_shared<ActivityScraper>(), true},
      {std::make_shared<PipelineScraper>(), true},
      {std::make_shared<ClusterScraper>(), true},
      {std::make_shared<EventsSampler>(), true},
  };
}

platform::Error marshalSamples(const std::vector<sampleCSV>& samples,
                               platform::http::ResponseWriter& response) {
  for (const sampleCSV& s : samples) {
    if (auto err = response.Write(s.BlobType)) return err;
    if (auto err = response.Write("\t")) return err;
    if (auto err = response.Write(s.KeysJSON)) return err;
    if (auto err = response.Write("\t")) return err;
    if (auto err = response.Write(s.ValuesJSON)) return err;
    if (auto err = response.Write("\n")) return err;
  }
  return {};
}

std::string ClusterId() {
  std::lock_guard<std::mutex> lock(state_mu);
  return cluster_id;
}

void SetClusterId(std::string id) {
  std::lock_guard<std::mutex> lock(state_mu);
  cluster_id = std::move(id);
}

uint64_t lastEventTime() {
  std::lock_guard<std::mutex> lock(state_mu);
  return last_event_time;
}

void RaiseLastEventTime(uint64_t t) {
  std::lock_guard<std::mutex> lock(state_mu);
  if (t > last_event_time) last_event_time = t;
}

uint64_t lastBatchId() {
  std::lock_guard<std::mutex> lock(state_mu);
  return last_batch_id;
}

void RaiseLastBatchId(uint64_t id) {
  std::lock_guard<std::mutex> lock(state_mu);
  if (id > last_batch_id) last_batch_id = id;
}

bool sampleQueries() { return sample_queries; }

void ResetStateForTesting() {
  std::lock_guard<std::mutex> lock(state_mu);
  cluster_id.clear();
  last_event_time = 0;
  last_batch_id = 0;
}

void SetSampleQueriesForTesting(bool on) { sample_queries = on; }

platform::Result<uint64_t> parseMark(std::string_view text) {
  auto fail = [&](const char* why) {
    return platform::Error("parsing " + platform::log::Quote(text) + ": " + why);
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return fail("value out of range");
  return value;
}

platform::Error Fail(platform::http::ResponseWriter& response, platform::Error err) {
  LOG_ERROR(err.message());
  platform::http::WriteError(response, err.message());
  return err;
}

CallConnection::CallConnection(platform::sql::Pool* given, const std::string& dsn,
                               platform::http::ResponseWriter& response) {
  if (given != nullptr) {
    pool_ = given;
    return;
  }
  // The client's defaults: no limit on open connections or their lifetime.
  auto opened = platform::sql::Pool::Open(dsn);
  if (!opened.ok()) {
    error_ = opened.error();
    LOG_ERROR("Error opening connection to db: " + error_.message());
    Fail(response, error_);
    return;
  }
  own_ = std::move(opened).value();
  pool_ = own_.get();
}

CallConnection::~CallConnection() {
  if (own_) own_->Close();
}

platform::Error SampleRows(platform::http::ResponseWriter& response, platform::sql::Pool& db,
                           const std::string& statement, const RowShape& shape,
                           const RowHooks& hooks) {
  auto rows = db.Query(statement);
  if (!rows.ok()) return Fail(response, rows.error());

  const platform::sql::Mapper mapper(shape.parts, rows->Columns());
  std::vector<platform::json::Values> fresh;
  fresh.reserve(shape.parts.size());
  for (const auto* part : shape.parts) fresh.push_back(platform::json::NewValues(*part));
  std::vector<platform::json::Values> record = fresh;

  std::vector<sampleCSV> samples;
  // Encoded into reused buffers first, so that each kept text is allocated
  // once at its final size.
  std::string keys;
  std::string values;
  while (rows->Next()) {
    record = fresh;
    if (platform::Error err = mapper.Scan(*rows, record)) {
      LOG_WARN(err.message());
      continue;
    }
    if (hooks.on_read) hooks.on_read(record);

    keys.clear();
    values.clear();
    platform::Error err =
        platform::json::EncodeObject(*shape.parts[shape.keys_part], record[shape.keys_part], &keys);
    if (!err) {
      if (shape.values_part < 0) {
        values = "{}";
      } else {
        err = platform::json::EncodeObject(*shape.parts[shape.values_part], record[shape.values_part],
                                           &values);
      }
    }
    if (err) {
      LOG_WARN(err.message());
      continue;
    }
    samples.push_back(sampleCSV{std::string(shape.blob_type), keys, values});
  }
  if (hooks.after_rows) hooks.after_rows();

  // Nothing of a result that ended on an error is written.
  platform::Error ended = rows->Err();
  rows->Close();
  if (ended) return Fail(response, ended);

  if (platform::Error err = marshalSamples(samples, response)) return Fail(response, err);
  return {};
}

}  // namespace tarnix::sampler
