/*
 * Checks the quantile stream, the windowed summary built for metrics, and the registry that
 * gathers them. Stream answers are compared with exact ranks in sorted copies of the same input.
 * The summary tests replace the clock with a local variable, so minutes pass by assignment. The
 * last test updates four collectors from several threads while another thread gathers, then
 * compares the final totals with the known number of updates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "platform/metrics/registry.h"
#include "platform/metrics/summary.h"
#include "platform/metrics/value.h"

namespace platform::metrics {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Maps each quantile to its allowed rank error, as a fraction of the number of observations. For
// 0.99 with 0.001 and 100000 values, an answer may sit anywhere from rank 98900 to 99100.
const std::map<double, double> kObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// Checks every objective's answer against the true rank of the value in `all`.
void ExpectWithinBounds(QuantileStream& s, std::vector<double> all, const char* what) {
  // Sorting is done on the by-value copy, so the caller's vector keeps its insertion order.
  std::sort(all.begin(), all.end());
  const double n = static_cast<double>(all.size());
  for (const auto& [q, e] : kObjectives) {
    double got = s.Query(q);
    // The answer's rank range (values may repeat).
    double lo = static_cast<double>(std::lower_bound(all.begin(), all.end(), got) - all.begin());
    // With lo the number of values below the answer and hi the number not above it, the two checks
    // ask that this range touch the allowed band. For q=0.9, e=0.01 and the values 1 to 100000, lo
    // must be at most 91000 and hi at least 89000, so answers from 89000 to 91001 pass.
    double hi = static_cast<double>(std::upper_bound(all.begin(), all.end(), got) - all.begin());
    EXPECT_LE(lo, q * n + e * n) << what << " q=" << q << " got " << got;
    EXPECT_GE(hi, q * n - e * n) << what << " q=" << q << " got " << got;
  }
}

TEST(QuantileStreamTest, TargetedQuantilesStayWithinTheirErrors) {
  constexpr int kN = 100000;
  std::mt19937_64 rng(42);
  std::vector<double> uniform(kN);
  for (int i = 0; i < kN; ++i) uniform[i] = i + 1;
  std::shuffle(uniform.begin(), uniform.end(), rng);
  std::exponential_distribution<double> expo(0.5);
  std::normal_distribution<double> normal(100, 15);
  std::vector<double> exponential(kN), gaussian(kN), ascending(kN);
  for (int i = 0; i < kN; ++i) {
    exponential[i] = expo(rng);
    gaussian[i] = normal(rng);
    ascending[i] = i;  // sorted input is the classic worst case for merging
  }
  struct Case {
    const char* what;
    const std::vector<double>* values;
  } cases[] = {{"uniform", &uniform}, {"exponential", &exponential}, {"normal", &gaussian},
               {"ascending", &ascending}};
  for (const auto& c : cases) {
    QuantileStream s(kObjectives);
    for (double v : *c.values) s.Insert(v);
    EXPECT_EQ(s.Count(), static_cast<uint64_t>(kN));
    ExpectWithinBounds(s, *c.values, c.what);
    // Memory stays far below one tuple per observation.
    EXPECT_LT(s.Retained(), 2000u) << c.what;
  }
}

TEST(QuantileStreamTest, EmptyAndReset) {
  QuantileStream s(kObjectives);
  // NaN compares unequal to itself, so an empty stream has to be tested with isnan and not with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(s.Query(0.5)));
  s.Insert(7);
  EXPECT_EQ(s.Query(0.5), 7);
  EXPECT_EQ(s.Query(0.99), 7);
  s.Reset();
  EXPECT_TRUE(std::isnan(s.Query(0.9)));
  EXPECT_EQ(s.Count(), 0u);
}

TEST(SummaryTest, QuantilesForgetObservationsOlderThanTheWindow) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  SummaryOpts opts;
  opts.opts = Opts{"", "", "latency", "help", {}};
  // The clock captures now by reference; each later assignment to now moves the summary's time.
  opts.clock = [&now] { return now; };
  const auto t0 = now;
  Summary s(opts);

  for (int i = 0; i < 1000; ++i) s.Observe(1);
  now = t0 + minutes(5);
  for (int i = 0; i < 100; ++i) s.Observe(1000);

  // With both batches in the window the median is near rank 550 of 1100, which falls among the
  // thousand ones. Once those expire only the hundred values of 1000 remain, so the median jumps
  // from 1 to 1000.
  auto median_at = [&](std::chrono::steady_clock::duration t) {
    now = t0 + t;
    Metric m = s.Snapshot();
    EXPECT_EQ(m.sample_count, 1100u);  // count and sum never expire
    EXPECT_EQ(m.sample_sum, 1000 + 100 * 1000);
    EXPECT_EQ(m.quantiles.size(), 3u);
    return m.quantiles[0].value;
  };
  EXPECT_EQ(median_at(minutes(1)), 1);
  EXPECT_EQ(median_at(minutes(9) + seconds(59)), 1);
  EXPECT_EQ(median_at(minutes(10) + seconds(1)), 1000);  // the first thousand are out
  // Kept for at least max_age - max_age/age_buckets (8 minutes here).
  EXPECT_EQ(median_at(minutes(12) + seconds(59)), 1000);
  EXPECT_TRUE(std::isnan(median_at(minutes(15) + seconds(1))));
  // After a long idle period the window is empty, and fills again.
  now = t0 + std::chrono::hours(5);
  s.Observe(3);
  EXPECT_EQ(s.Snapshot().quantiles[2].value, 3);
}

TEST(SummaryTest, CollectsCountSumAndQuantilesWithConstLabels) {
  SummaryOpts opts;
  opts.opts = Opts{"", "http", "request_size_bytes", "sizes", {{"handler", "metrics"}}};
  auto s = std::make_shared<Summary>(opts);
  s->Observe(10);
  s->Observe(30);
  Registry reg;
  ASSERT_TRUE(reg.Register(s).ok());
  auto r = reg.Gather();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.families.size(), 1u);
  const auto& f = r.families[0];
  // The empty first part of the name adds no leading underscore.
  EXPECT_EQ(f.name, "http_request_size_bytes");
  EXPECT_EQ(f.type, MetricType::kSummary);
  const Metric& m = f.metrics[0];
  EXPECT_EQ(m.labels, (std::vector<LabelPair>{{"handler", "metrics"}}));
  EXPECT_EQ(m.sample_count, 2u);
  EXPECT_EQ(m.sample_sum, 40);
  ASSERT_EQ(m.quantiles.size(), 3u);
  EXPECT_EQ(m.quantiles[0].quantile, 0.5);
  EXPECT_EQ(m.quantiles[2].quantile, 0.99);
  EXPECT_EQ(m.quantiles[2].value, 30);
}

// Run under the thread sanitizer build to prove the absence of races.
TEST(ConcurrencyTest, UpdatesWhileGathering) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 5000;
  auto counter = std::make_shared<Counter>(Opts{"", "", "c_total", "h", {}});
  auto gauge = std::make_shared<Gauge>(Opts{"", "", "g", "h", {}});
  auto vec = std::make_shared<CounterVec>(Opts{"", "", "v_total", "h", {}}, std::vector<std::string>{"k"});
  SummaryOpts so;
  so.opts = Opts{"", "", "s", "h", {}};
  auto summary = std::make_shared<Summary>(so);
  Registry reg;
  for (std::shared_ptr<Collector> c : std::vector<std::shared_ptr<Collector>>{counter, gauge, vec, summary}) {
    ASSERT_TRUE(reg.Register(c).ok());
  }

  std::atomic<bool> done{false};
  std::thread gatherer([&] {
    // Stops after 200 gathers or as soon as the workers are done, whichever comes first, so the
    // test's length stays bounded.
    for (int i = 0; i < 200 && !done.load(); ++i) {
      auto r = reg.Gather();
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        counter->Inc();
        gauge->Add(1);
        // The remainder gives the keys "0" to "6", shared by all threads, so workers race both to
        // create a child and to increment it. Exactly seven children must exist at the end.
        vec->WithLabelValues({std::to_string((i + t) % 7)}).Inc();
        summary->Observe(i);
      }
    });
  }
  // The totals are exact only after every worker has joined. The gatherer must be joined too,
  // before its std::thread and the registry it refers to go out of scope.
  for (auto& w : workers) w.join();
  done = true;
  gatherer.join();

  EXPECT_EQ(counter->Value(), kThreads * kIterations);
  EXPECT_EQ(gauge->Value(), kThreads * kIterations);
  auto r = reg.Gather();
  ASSERT_TRUE(r.ok());
  double vec_total = 0;
  for (const auto& f : r.families) {
    if (f.name == "v_total") {
      EXPECT_EQ(f.metrics.size(), 7u);
      for (const auto& m : f.metrics) vec_total += m.value;
    }
    if (f.name == "s") {
      EXPECT_EQ(f.metrics[0].sample_count, static_cast<uint64_t>(kThreads * kIterations));
    }
  }
  EXPECT_EQ(vec_total, kThreads * kIterations);
}

}  // namespace
}  // namespace platform::metrics
