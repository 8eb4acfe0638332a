// A request's scrapers on the shared workers: outcomes, the deadline's cut,
// and a cut scraper giving its worker back to the next request.
#include "tarnix_exporter/collector/scrape_fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/worker_pool.h"
#include "platform/metrics/value.h"
#include "tests/collector/scrape_fixture.h"
#include "tests/support/wait.h"

namespace tarnix::collector {
namespace {

using std::chrono::milliseconds;
using testing::CollectingSink;
namespace metrics = platform::metrics;

const metrics::DescPtr& SeriesDesc() {
  static const metrics::DescPtr kDesc = metrics::Desc::New("fan_out_test_series", "Sent by a test scraper.", {"from"});
  return kDesc;
}

void SendSeries(metrics::MetricSink& ch, const std::string& from) {
  ch.Send(metrics::NewConstMetric(SeriesDesc(), metrics::ValueType::kGauge, 1, {from}));
}

// Sends one series, then behaves as `how` says: "ok", "error", "throw", or
// "hang" (until `cut` fires, as a statement cut by the deadline returns; then
// one more series, which comes too late to be served).
class TestScraper : public Scraper {
 public:
  TestScraper(std::string name, std::string how, platform::Canceller* cut = nullptr)
      : name_(std::move(name)), how_(std::move(how)), cut_(cut) {}
  std::string Help() const override { return "test"; }
  std::string Name() const override { return name_; }
  bool RunOnRole(Role) const override { return true; }
  platform::Error Scrape(platform::sql::Pool&, metrics::MetricSink& ch) const override {
    ran_ = true;
    SendSeries(ch, name_);
    if (how_ == "error") return platform::Error("no such table");
    if (how_ == "throw") throw std::runtime_error("out of luck");
    if (how_ == "hang") {
      test_support::WaitUntil([this] { return cut_->cancelled(); }, milliseconds(10000), milliseconds(1));
      SendSeries(ch, name_ + ".late");
      return platform::Error(platform::ErrorCode::kCancelled, "cancelled");
    }
    return {};
  }
  bool ran() const { return ran_; }

 private:
  const std::string name_;
  const std::string how_;
  platform::Canceller* const cut_;
  mutable std::atomic<bool> ran_{false};
};

class ScrapeFanOutTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::sql::Pool> Db() {
    auto db = platform::sql::Pool::Open("user:pw@tcp(127.0.0.1:1)/");  // never contacted
    EXPECT_TRUE(db.ok());
    return *db;
  }
  double Errors(const std::string& label) { return errors_->WithLabelValues({label}).Value(); }

  const std::shared_ptr<metrics::CounterVec> errors_ = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"fan_out_test", "", "errors_total", "Errors.", {}}, std::vector<std::string>{"collector"});
};

TEST_F(ScrapeFanOutTest, EachScraperSendsItsSeriesAndOutcome) {
  platform::WorkerPool workers({"fan-out-test", 2, 0, milliseconds(0)});
  CollectingSink sink;
  platform::Canceller cut;
  {
    ScrapeFanOut fan_out(workers, errors_, sink, std::chrono::steady_clock::now());
    for (const char* how : {"ok", "error", "throw"}) fan_out.Start(std::make_shared<TestScraper>(how, how), Db());
    fan_out.Wait(platform::Deadline::After(milliseconds(10000)), cut);
    EXPECT_TRUE(fan_out.failed());
    EXPECT_FALSE(fan_out.timed_out());
  }
  EXPECT_FALSE(cut.cancelled());
  for (const auto& [how, success] : {std::pair{"ok", 1.0}, {"error", 0.0}, {"throw", 0.0}}) {
    SCOPED_TRACE(how);
    const std::string label = std::string("collect.") + how;
    EXPECT_EQ(sink.Value("fan_out_test_series", {{"from", how}}), 1);
    EXPECT_EQ(sink.Value("tarnix_exporter_collector_success", {{"collector", label}}), success);
    EXPECT_NE(sink.Value("tarnix_exporter_collector_duration_seconds", {{"collector", label}}), std::nullopt);
    EXPECT_EQ(Errors(label), 1 - success);
  }
}

TEST_F(ScrapeFanOutTest, AtTheDeadlineTheRunningAreCutAndTheQueuedNeverRun) {
  platform::WorkerPool workers({"fan-out-test", 4, 0, milliseconds(0)});
  CollectingSink sink;
  platform::Canceller cut;
  auto queued = std::make_shared<TestScraper>("queued", "ok");
  const platform::Deadline deadline = platform::Deadline::After(milliseconds(200));
  {
    ScrapeFanOut fan_out(workers, errors_, sink, std::chrono::steady_clock::now());
    // Both of the request's lanes hang, as on a node that never answers.
    fan_out.Start(std::make_shared<TestScraper>("hang1", "hang", &cut), Db());
    fan_out.Start(std::make_shared<TestScraper>("hang2", "hang", &cut), Db());
    fan_out.Start(queued, Db());
    fan_out.Wait(deadline, cut);
    EXPECT_LE(std::chrono::steady_clock::now(), deadline.when() + milliseconds(100));
    EXPECT_TRUE(fan_out.failed());
    EXPECT_TRUE(fan_out.timed_out());
  }
  EXPECT_TRUE(cut.cancelled());
  for (const char* label : {"collect.hang1", "collect.hang2", "collect.queued"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(sink.Value("tarnix_exporter_collector_success", {{"collector", label}}), 0);
    EXPECT_EQ(Errors(label), 1);
  }
  // The cut scrapers end, sending nothing more.
  workers.Stop();
  EXPECT_FALSE(queued->ran());
  EXPECT_EQ(sink.Value("fan_out_test_series", {{"from", "hang1.late"}}), std::nullopt);
  EXPECT_EQ(sink.Value("fan_out_test_series", {{"from", "hang2.late"}}), std::nullopt);
}

// With every worker held by a scraper cut at its deadline, the next request
// waits only until the cut scraper has returned, not for its node.
TEST_F(ScrapeFanOutTest, ACutScraperGivesItsWorkerBackToTheNextRequest) {
  platform::WorkerPool workers({"fan-out-test", 1, 0, milliseconds(0)});
  platform::Canceller cut;
  CollectingSink first;
  {
    ScrapeFanOut fan_out(workers, errors_, first, std::chrono::steady_clock::now());
    fan_out.Start(std::make_shared<TestScraper>("hang", "hang", &cut), Db());
    fan_out.Wait(platform::Deadline::After(milliseconds(100)), cut);
    EXPECT_TRUE(fan_out.timed_out());
  }
  CollectingSink second;
  platform::Canceller unused;
  ScrapeFanOut fan_out(workers, errors_, second, std::chrono::steady_clock::now());
  fan_out.Start(std::make_shared<TestScraper>("next", "ok"), Db());
  fan_out.Wait(platform::Deadline::After(milliseconds(5000)), unused);
  EXPECT_FALSE(fan_out.failed());
  EXPECT_EQ(second.Value("tarnix_exporter_collector_success", {{"collector", "collect.next"}}), 1);
  EXPECT_EQ(second.Value("fan_out_test_series", {{"from", "next"}}), 1);
}

}  // namespace
}  // namespace tarnix::collector
