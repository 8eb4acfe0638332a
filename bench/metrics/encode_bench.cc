// Encoding and gathering at the size of a large node's metrics answer:
// 50,000 series with 3 labels each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "platform/metrics/encode.h"
#include "platform/metrics/negotiate.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/series_check.h"

namespace platform::metrics {
namespace {

constexpr int kSeries = 50000;
constexpr int kFamilies = 10;

// Label values and sample values shaped like table statistics: database,
// table and node names, counts and fractional figures.
std::vector<MetricFamily> MakeFamilies() {
  std::vector<MetricFamily> fams;
  std::mt19937 rng(1);
  for (int f = 0; f < kFamilies; ++f) {
    MetricFamily fam{"tarnix_info_schema_table_metric_" + std::to_string(f), "A table statistic.",
                     f % 2 ? MetricType::kGauge : MetricType::kCounter, {}};
    for (int i = 0; i < kSeries / kFamilies; ++i) {
      Metric m;
      m.labels = {{"database", "db_" + std::to_string(i % 50)},
                  {"node", "leaf-" + std::to_string(i % 8) + ".example"},
                  {"table", "table_name_" + std::to_string(i)}};
      m.value = (i % 3 == 0) ? static_cast<double>(rng() % 1000000) : rng() / 7.0;
      fam.metrics.push_back(std::move(m));
    }
    fams.push_back(std::move(fam));
  }
  return fams;
}

void RunEncoder(benchmark::State& state, Format format) {
  auto fams = MakeFamilies();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& f : fams) {
      if (!Encode(format, f, &out).ok()) state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.counters["body_bytes"] = static_cast<double>(out.size());
}

void BM_EncodeText(benchmark::State& state) { RunEncoder(state, Format::kText); }
void BM_EncodeDelimited(benchmark::State& state) { RunEncoder(state, Format::kProtoDelimited); }
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDelimited)->Unit(benchmark::kMillisecond);

void BM_GzipText(benchmark::State& state) {
  std::string body;
  for (const auto& f : MakeFamilies()) (void)EncodeText(f, &body);
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)GzipCompress(body, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_GzipText)->Unit(benchmark::kMillisecond);

// Sends every series as a constant sample made from a shared description,
// in shuffled order, as concurrent scrapers would.
// With `checked`, through a SeriesCheck, as a scraper's series go.
class RowsCollector : public Collector {
 public:
  explicit RowsCollector(bool checked = false) : checked_(checked) {
    for (int f = 0; f < kFamilies; ++f) {
      descs_.push_back(Desc::New("tarnix_info_schema_table_metric_" + std::to_string(f),
                                 "A table statistic.", {"database", "table", "node"}));
    }
    // The rows' texts are made here, so that the gather measures the
    // library's work and not the making of the test data.
    for (int row = 0; row < kSeries / kFamilies; ++row) {
      rows_.push_back({"db_" + std::to_string(row % 50), "table_name_" + std::to_string(row),
                       "leaf-" + std::to_string(row % 8)});
    }
    for (int i = 0; i < kSeries; ++i) order_.push_back(i);
    std::shuffle(order_.begin(), order_.end(), std::mt19937(2));
  }
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink) override {
    if (checked_) {
      SeriesCheck check(sink);
      Send(check);
    } else {
      Send(sink);
    }
  }

 private:
  void Send(MetricSink& sink) {
    for (int i : order_) {
      int row = i / kFamilies;
      sink.Send(NewConstMetric(descs_[i % kFamilies], ValueType::kGauge, row * 1.5, rows_[row]));
    }
  }

  const bool checked_;
  std::vector<DescPtr> descs_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<int> order_;
};

// state.range(0): whether the series pass a SeriesCheck.
void BM_GatherTwoRegistries(benchmark::State& state) {
  Registry request;
  (void)request.Register(std::make_shared<RowsCollector>(state.range(0) != 0));
  Gatherers both({&DefaultRegistry(), &request});
  size_t series = 0;
  for (auto _ : state) {
    GatherResult r = both.Gather();
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    series = 0;
    for (const auto& f : r.families) series += f.metrics.size();
    benchmark::DoNotOptimize(r.families.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(series));
}
BENCHMARK(BM_GatherTwoRegistries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace platform::metrics
