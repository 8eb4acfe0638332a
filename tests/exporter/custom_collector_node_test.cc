// Custom collectors as an operator meets them on a node that is not a
// healthy master aggregator: other roles, outages, slow refreshes, hung
// statements. The real binary against simulated nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/metrics.pb.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace exporter_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kQuery[] = "SELECT queue, depth FROM app.queues";
constexpr char kSeries[] = "app_queue_depth{queue=\"a\"}";
constexpr char kSuccess[] = "tarnix_exporter_collector_success{collector=\"collect.custom.app\"}";
constexpr char kAge[] = "tarnix_exporter_collector_age_seconds{collector=\"collect.custom.app\"}";
constexpr char kDuration[] = "tarnix_exporter_collector_duration_seconds{collector=\"collect.custom.app\"}";

// The collector file of "app": `extra` goes between its name and its metrics.
std::string AppFile(const std::string& extra) {
  return "collector_name: app\n" + extra +
         "metrics:\n  - {metric_name: app_queue_depth, type: gauge, help: h, key_labels: [queue], values: [depth], "
         "query: '" + kQuery + "'}\n";
}

simnode::Response Depth(const std::string& depth) { return TextResult({"queue", "depth"}, {{"a", depth}}); }

// Polls `get` until `done` holds of its answer, for at most `bound`; the
// last answer either way.
template <class Get, class Done>
harness::HttpResponse PollUntil(Get get, Done done, milliseconds bound) {
  harness::HttpResponse r;
  test_support::WaitUntil(
      [&] {
        r = get();
        return done(r);
      },
      bound, milliseconds(100));
  return r;
}

class CustomCollectorNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test_support::MakeTempDir("custom-node-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override {
    if (exporter_) exporter_->Stop();
    if (node_) node_->Stop();
    test_support::RemoveTree(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  void Start(simnode::Scenario scenario, std::vector<std::string> flags = {}) {
    node_ = std::make_unique<simnode::Server>(std::move(scenario));
    ASSERT_TRUE(node_->Start().ok());
    flags.push_back("--collect.custom.files=" + dir_ + "/*.collector.yml");
    flags.push_back("--probe.allowed-targets=127.0.0.1");
    if (exporter_) exporter_->Stop();
    exporter_ = std::make_unique<harness::ExporterProcess>();
    ASSERT_TRUE(exporter_->Start(flags, {{"DATA_SOURCE_NAME", DsnFor(node_->port())}})) << exporter_->Stderr();
  }
  harness::HttpResponse Get(const std::string& path, int timeout_seconds = 0) {
    if (timeout_seconds == 0) return harness::HttpGet(exporter_->port(), path);
    return harness::HttpGet(exporter_->port(), path,
                            {{"X-Prometheus-Scrape-Timeout-Seconds", std::to_string(timeout_seconds)}});
  }
  size_t Count(const std::string& needle) const {
    const std::string err = exporter_->Stderr();
    size_t n = 0;
    for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  }

  std::string dir_;
  std::unique_ptr<simnode::Server> node_;
  std::unique_ptr<harness::ExporterProcess> exporter_;
};

TEST_F(CustomCollectorNodeTest, RunsWhereverConfiguredUnlessRolesNarrowIt) {
  struct Case {
    const char* name;
    std::optional<std::string> master;  // the node's master aggregator; unset: a leaf
    bool role_fails;
    const char* roles;
    bool served;
  } cases[] = {
      {"no roles: on a leaf", std::nullopt, false, "", true},
      {"no roles: on a child aggregator", "127.0.0.2", false, "", true},
      {"no roles: on a node whose role query fails", "self", true, "", true},
      {"roles: [ma] on a leaf", std::nullopt, false, "roles: [ma]\n", false},
      {"roles: [ma] on a leaf, with an interval", std::nullopt, false, "roles: [ma]\nmin_interval: 1m\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simnode::Scenario s = c.role_fails ? simnode::Scenario(kUser, kPassword) : RoleScenario(c.master, "3306");
    if (c.role_fails) s.AddExact("show cluster id", TextResult({"Cluster Id"}, {{"42"}}));
    s.AddExact(kQuery, Depth("3"));
    Write("app.collector.yml", AppFile(c.roles));
    Start(std::move(s));
    for (int i = 0; i < 2; ++i) {
      harness::HttpResponse r = Get("/metrics?collect[]=custom.app");
      EXPECT_EQ(SeriesValue(r.body, kSeries), c.served ? std::optional<double>(3) : std::nullopt) << r.body;
      EXPECT_EQ(SeriesValue(r.body, kSuccess), c.served ? std::optional<double>(1) : std::nullopt);
    }
    EXPECT_EQ(Count("Collector collect.custom.app skipped: the node's role is leaf, which its roles do not list"),
              c.served ? 0u : 1u)
        << exporter_->Stderr();
    exporter_->Stop();
    node_->Stop();
  }
}

TEST_F(CustomCollectorNodeTest, CachedResultsRideOutAnOutageUntilTheirMaximumAge) {
  for (const bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "/probe" : "/metrics");
    simnode::Scenario s = RoleScenario("self", "3306");
    s.AddExact(kQuery, Depth("3"));
    Write("app.collector.yml", AppFile("min_interval: 500ms\n"));
    Start(std::move(s), {"--collect.max-age=custom.app=3s"});
    const std::string path = probe ? "/probe?target=127.0.0.1:" + std::to_string(node_->port()) + "&collect[]=custom.app"
                                   : "/metrics?collect[]=custom.app";
    auto get = [&] { return Get(path); };
    ASSERT_EQ(SeriesValue(get().body, kSeries), 3.0);
    node_->Stop();

    harness::HttpResponse down = get();
    EXPECT_EQ(SeriesValue(down.body, kSeries), 3.0) << down.body;
    EXPECT_EQ(SeriesValue(down.body, kSuccess), 0.0);
    EXPECT_EQ(SeriesValue(down.body, "tarnix_up"), 0.0);
    const double age = SeriesValue(down.body, kAge).value_or(-1);
    harness::HttpResponse older = PollUntil(
        get, [&](const harness::HttpResponse& r) { return SeriesValue(r.body, kAge).value_or(-1) > age + 0.3; },
        milliseconds(2000));
    EXPECT_EQ(SeriesValue(older.body, kSeries), 3.0) << older.body;

    harness::HttpResponse expired = PollUntil(
        get, [](const harness::HttpResponse& r) { return !SeriesValue(r.body, kSeries).has_value(); },
        milliseconds(5000));
    EXPECT_FALSE(SeriesValue(expired.body, kSeries).has_value()) << expired.body;
    EXPECT_EQ(SeriesValue(expired.body, kSuccess), 0.0);
    EXPECT_GE(SeriesValue(expired.body, kAge).value_or(0), 3.0) << "the age goes on growing";
    exporter_->Stop();
  }
}

TEST_F(CustomCollectorNodeTest, AScrapeDuringASlowRefreshAnswersInItsOwnTime) {
  simnode::Scenario s = RoleScenario("self", "3306");
  simnode::Response slow = Depth("7");
  slow.delay_ms = 3000;
  s.AddExact(kQuery, std::vector<simnode::Response>{Depth("3"), slow});
  Write("app.collector.yml", AppFile("min_interval: 1s\n"));
  Start(std::move(s));
  ASSERT_EQ(SeriesValue(Get("/metrics?collect[]=custom.app", 6).body, kSeries), 3.0);

  // Past the interval: this scrape starts the 3 s refresh and must not wait for it.
  std::this_thread::sleep_for(milliseconds(1100));
  const Clock::time_point asked = Clock::now();
  harness::HttpResponse during = Get("/metrics?collect[]=custom.app", 6);
  EXPECT_LT(Clock::now() - asked, milliseconds(1000));
  EXPECT_EQ(SeriesValue(during.body, kSeries), 3.0) << during.body;
  EXPECT_EQ(SeriesValue(during.body, kSuccess), 1.0);

  harness::HttpResponse landed = PollUntil(
      [&] { return Get("/metrics?collect[]=custom.app", 6); },
      [](const harness::HttpResponse& r) { return SeriesValue(r.body, kSeries) == 7.0; }, milliseconds(5000));
  EXPECT_EQ(SeriesValue(landed.body, kSeries), 7.0) << landed.body;
}

TEST_F(CustomCollectorNodeTest, ScrapersCutAtTheDeadlineOrStarvedOfTheConnectionHaveDurations) {
  // The request has one node connection: whichever collector takes it
  // hangs, and the other waits for it until the deadline.
  simnode::Scenario s = RoleScenario("self", "3306");
  simnode::Response hung = Depth("1");
  hung.delay_ms = 10000;
  s.AddExact(kQuery, hung);
  s.AddExact("SELECT queue, depth FROM app.other", hung);
  Write("app.collector.yml", AppFile(""));
  Write("other.collector.yml",
        "collector_name: other\nmetrics:\n  - {metric_name: app_other, type: gauge, help: h, key_labels: [queue], "
        "values: [depth], query: 'SELECT queue, depth FROM app.other'}\n");
  Start(std::move(s));
  harness::HttpResponse r = Get("/metrics?collect[]=custom.app&collect[]=custom.other", 2);
  ASSERT_EQ(r.status, 200) << r.error;
  for (const char* label : {"collect.custom.app", "collect.custom.other"}) {
    const std::string labels = std::string("{collector=\"") + label + "\"}";
    EXPECT_GT(SeriesValue(r.body, "tarnix_exporter_collector_duration_seconds" + labels).value_or(0), 1.0)
        << label << "\n" << r.body;
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_collector_success" + labels), 0.0) << label;
  }
}

TEST_F(CustomCollectorNodeTest, TimestampsOfTimestampValueInTextAndProtobuf) {
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact("SELECT job, n, at FROM app.loads", TextResult({"job", "n", "at"}, {{"a", "5", "1700000000.25"}}));
  Write("app.collector.yml",
        "collector_name: app\nmetrics:\n  - {metric_name: app_last_load, type: untyped, help: h, key_labels: [job], "
        "values: [n], timestamp_value: at, query: 'SELECT job, n, at FROM app.loads'}\n");
  Start(std::move(s));
  harness::HttpResponse text = Get("/metrics?collect[]=custom.app");
  EXPECT_EQ(LinesWithPrefix(text.body, "app_last_load{"),
            std::vector<std::string>{"app_last_load{job=\"a\"} 5 1700000000250"})
      << text.body;
  EXPECT_EQ(LinesWithPrefix(text.body, "# TYPE app_last_load "),
            std::vector<std::string>{"# TYPE app_last_load untyped"});

  harness::HttpResponse pb = harness::HttpGet(
      exporter_->port(), "/metrics?collect[]=custom.app",
      {{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}});
  ASSERT_EQ(pb.status, 200);
  bool found = false;
  for (size_t pos = 0; pos < pb.body.size();) {
    uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(pb.body[pos++]);
      len |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    io::prometheus::client::MetricFamily family;
    ASSERT_TRUE(family.ParseFromArray(pb.body.data() + pos, static_cast<int>(len)));
    pos += len;
    if (family.name() != "app_last_load") continue;
    found = true;
    ASSERT_EQ(family.metric_size(), 1);
    EXPECT_EQ(family.type(), io::prometheus::client::UNTYPED);
    EXPECT_EQ(family.metric(0).untyped().value(), 5.0);
    EXPECT_EQ(family.metric(0).timestamp_ms(), 1700000000250);
  }
  EXPECT_TRUE(found);
}

TEST_F(CustomCollectorNodeTest, AFailedQueryAndSkippedRowsAreCountedPerCollector) {
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact(kQuery, TextResult({"queue", "depth"}, {{"a", "3"}, {"b", std::nullopt}, {"c", "soon"}}));
  s.AddExact("SELECT wr FROM app.io", TextResult({"rd"}, {{"1"}}));
  Write("app.collector.yml",
        AppFile("") + "  - {metric_name: app_io_write, type: gauge, help: h, values: [wr], query_ref: io}\n"
                      "queries:\n  - {query_name: io, query: 'SELECT wr FROM app.io'}\n");
  Start(std::move(s));
  harness::HttpResponse r = Get("/metrics?collect[]=custom.app");
  EXPECT_EQ(SeriesValue(r.body, kSeries), 3.0) << r.body;
  EXPECT_EQ(SeriesValue(r.body, kSuccess), 0.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrape_errors_total{collector=\"collect.custom.app\"}"), 1.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_custom_rows_skipped_total{collector=\"collect.custom.app\"}"), 2.0);
  EXPECT_TRUE(exporter_->WaitForOutput("query io (metric app_io_write): metric app_io_write needs the column",
                                      std::chrono::seconds(2)))
      << exporter_->Stderr();
  EXPECT_TRUE(SeriesValue(r.body, kDuration).has_value());
}

}  // namespace
}  // namespace exporter_test
