// The samples path turning 100,000 activity rows into lines. The simulated
// node runs on threads of its own; the CPU time reported is that of the
// benchmark thread, which runs the whole handler: connecting, the role query,
// reading the rows, mapping, JSON encoding and writing the lines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/log/log.h"
#include "simnode/simnode.h"
#include "tarnix_exporter/handlers/samples.h"
#include "tarnix_exporter/sampler/samplers.h"

namespace {

constexpr char kActivities[] =
    "SELECT activity_type, activity_name, ifnull(database_name,'') database_name, ifnull(cpu_time_ms,0) "
    "cpu_time_ms, ifnull(cpu_wait_time_ms,0) cpu_wait_time_ms, ifnull(elapsed_time_ms,0) elapsed_time_ms, "
    "ifnull(lock_time_ms,0) lock_time_ms, ifnull(network_time_ms,0) network_time_ms, ifnull(disk_time_ms,0) "
    "disk_time_ms, ifnull(disk_b,0) disk_b, ifnull(network_b,0) network_b, ifnull(memory_bs,0) memory_bs, "
    "ifnull(memory_major_faults,0) memory_major_faults, ifnull(run_count,0) run_count, "
    "ifnull(success_count,0) success_count, ifnull(failure_count,0) failure_count FROM "
    "information_schema.mv_activities_cumulative WHERE last_finished_timestamp > date_sub(now(), interval 5 "
    "minute) or run_count > 0";

// Stands in for the server's response writer: it buffers up to 64 KiB and
// then hands the bytes on (here: forgets them), so the measurement holds the
// exporter's work and not the growth of one 26 MB string.
class SinkResponseWriter : public platform::http::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void AddHeader(std::string_view, std::string_view) override {}
  void DelHeader(std::string_view) override {}
  std::string GetHeader(std::string_view) const override { return ""; }
  void SetStatus(int code) override {
    if (!started_) status_ = code;
  }
  platform::Error Write(std::string_view data) override {
    started_ = true;
    buffer_.append(data);
    if (buffer_.size() > kLimit) (void)Flush();  // Flush only counts and clears: it cannot fail
    bytes_ += data.size();
    return {};
  }
  platform::Error Flush() override {
    started_ = true;
    benchmark::DoNotOptimize(buffer_.data());
    buffer_.clear();
    return {};
  }
  void Abort() override {}
  bool Started() const override { return started_; }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return bytes_; }

 private:
  static constexpr size_t kLimit = 64 * 1024;
  std::string buffer_;
  bool started_ = false;
  int status_ = 200;
  uint64_t bytes_ = 0;
};

simnode::Scenario ActivityScenario(int n) {
  simnode::Scenario s("exporter", "bench-pw");
  s.AddExact("select @@master_aggregator, @@port",
             simnode::Response::ResultSet({{"@@master_aggregator"}, {"@@port"}}, {{"self", "3306"}}));
  std::vector<simnode::Column> cols;
  for (const char* name : {"activity_type", "activity_name", "database_name", "cpu_time_ms", "cpu_wait_time_ms",
                           "elapsed_time_ms", "lock_time_ms", "network_time_ms", "disk_time_ms", "disk_b",
                           "network_b", "memory_bs", "memory_major_faults", "run_count", "success_count",
                           "failure_count"}) {
    cols.push_back({name, simnode::ColumnType::kVarString});
  }
  std::vector<simnode::Row> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    // Some activities have no database and zero counters, as on a real node.
    rows.push_back({i % 3 == 0 ? "Database" : "Query", "RunSelect_orders_" + k, i % 5 == 0 ? "" : "shop",
                    std::to_string(i % 997), std::to_string(i % 13), std::to_string(1000 + i), "0",
                    std::to_string(i % 7), "0", std::to_string(4096 * (i % 11)), std::to_string(65536 + i),
                    std::to_string(1048576 + i), "0", std::to_string(1 + i % 50), std::to_string(i % 50),
                    i % 9 == 0 ? "1" : "0"});
  }
  s.AddExact(kActivities, simnode::Response::ResultSet(std::move(cols), std::move(rows)));
  return s;
}

template <class Writer>
void RunSamples(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Keep the per-call info lines of other samplers out of the measurement.
  (void)platform::log::Configure("warn", "logger:stderr");
  simnode::Server node(ActivityScenario(n));
  if (platform::Error err = node.Start(); !err.ok()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const std::string dsn = "exporter:bench-pw@tcp(127.0.0.1:" + std::to_string(node.port()) + ")/";
  auto handler = tarnix::handlers::NewSamplesHandler(dsn, {std::make_shared<tarnix::sampler::ActivitySampler>()});
  platform::http::Request request;
  request.method = "GET";
  request.path = request.target = "/samples";

  uint64_t bytes = 0;
  for (auto _ : state) {
    Writer w;
    handler(w, request);
    if (w.Status() != 200) {
      state.SkipWithError("samples answered an error");
      break;
    }
    bytes = w.BytesWritten();
  }
  state.counters["rows"] = n;
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * n);
  node.Stop();
}

// As the server sends it: buffered in 64 KiB pieces.
void BM_SamplesActivityRows(benchmark::State& state) { RunSamples<SinkResponseWriter>(state); }
// The whole body kept in one string, as the tests' writer does.
void BM_SamplesActivityRowsRecorded(benchmark::State& state) {
  RunSamples<platform::http::RecordingResponseWriter>(state);
}

BENCHMARK(BM_SamplesActivityRows)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplesActivityRowsRecorded)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
