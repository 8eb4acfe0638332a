// The metrics path of the real binary against the simulated node.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "proto/metrics.pb.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"

namespace exporter_test {
namespace {

using harness::HttpGet;

// One simulated node and one exporter pointed at it.
class MetricsPathTest : public ::testing::Test {
 protected:
  void StartNode(simnode::Scenario scenario) {
    node_ = std::make_unique<simnode::Server>(std::move(scenario));
    ASSERT_TRUE(node_->Start().ok());
  }
  void StartExporter(std::vector<std::string> args = {}) {
    ASSERT_TRUE(exporter_.Start(args, {{"DATA_SOURCE_NAME", DsnFor(node_->port())}}))
        << exporter_.Stderr();
  }
  harness::HttpResponse Get(const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HttpGet(exporter_.port(), target, headers);
  }

  std::unique_ptr<simnode::Server> node_;
  harness::ExporterProcess exporter_;
};

TEST_F(MetricsPathTest, RoleHeadersFollowTheNodesSetting) {
  StartNode(RoleScenario("self", "3306"));
  StartExporter();
  struct Case {
    std::optional<std::string> master;
    std::string port;
    std::string role_port;
  } cases[] = {
      {"self", "3306", "ma:3306"},
      {"127.0.0.1:3306", "3307", "ca:3307"},
      {"Self", "3307", "ca:3307"},   // letter case matters
      {"self ", "3307", "ca:3307"},  // so does a trailing blank
      {"", "3308", "leaf:3308"},
      {std::nullopt, "3309", "leaf:3309"},
  };
  for (const auto& c : cases) {
    node_->SetScenario(RoleScenario(c.master, c.port, "cluster-7"));
    auto r = Get("/metrics?collect[]=");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_NE(r.raw_head.find("\r\nX-Tarnix-Role-Port: " + c.role_port + "\r\n"), std::string::npos)
        << r.raw_head;
    EXPECT_NE(r.raw_head.find("\r\nX-Tarnix-Cluster-Id: cluster-7\r\n"), std::string::npos)
        << r.raw_head;
    EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
  }
}

TEST_F(MetricsPathTest, UnreachableNodeStillAnswers200WithUpZero) {
  const int closed_port = harness::FreePort();
  ASSERT_TRUE(exporter_.Start({}, {{"DATA_SOURCE_NAME", DsnFor(closed_port)}}));
  auto r = Get("/metrics");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_FALSE(r.HasHeader("X-Tarnix-Role-Port"));
  EXPECT_FALSE(r.HasHeader("X-Tarnix-Cluster-Id"));
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 0.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 1.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrapes_total"), 1.0);
  EXPECT_TRUE(LinesWithPrefix(r.body, "tarnix_exporter_collector_duration_seconds{").empty());
  EXPECT_TRUE(exporter_.WaitForOutput("Error pinging tarnix:", std::chrono::seconds(5)));
  EXPECT_NE(exporter_.Stderr().find("Error querying for {ma,agg,leaf}"), std::string::npos);
  // The process metrics and the build information still come from the default registry.
  EXPECT_TRUE(SeriesValue(r.body, "process_open_fds").has_value());
  EXPECT_EQ(LinesWithPrefix(r.body, "tarnix_exporter_build_info{").size(), 1u);
}

TEST_F(MetricsPathTest, FailedRoleQueryKeepsRoleZero) {
  simnode::Scenario s(kUser, kPassword);  // answers only errors; ping still works
  StartNode(std::move(s));
  StartExporter();
  auto r = Get("/metrics?collect[]=info_schema.processlist&collect[]=global_status_counting_vars");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_FALSE(r.HasHeader("X-Tarnix-Role-Port"));
  EXPECT_FALSE(r.HasHeader("X-Tarnix-Cluster-Id"));
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 1.0);
  // The process list runs on every role, 0 included; the status records need a known role.
  auto durations = LinesWithPrefix(r.body, "tarnix_exporter_collector_duration_seconds{");
  ASSERT_EQ(durations.size(), 2u) << r.body;
  EXPECT_NE(durations[0].find("collector=\"collect.info_schema.processlist\""), std::string::npos);
  EXPECT_NE(durations[1].find("collector=\"connection\""), std::string::npos);
  // The cluster id is not asked for once the role query failed.
  for (const auto& st : node_->Statements()) EXPECT_NE(st.text, "show cluster id");
}

TEST_F(MetricsPathTest, RoleQueryWithoutRowSetsNoRoleAndNoError) {
  simnode::Scenario s(kUser, kPassword);
  s.AddExact("select IFNULL(@@master_aggregator, ''), @@port",
             TextResult({"IFNULL(@@master_aggregator, '')", "@@port"}, {}));
  s.AddExact("show cluster id", TextResult({"Cluster Id"}, {{"99"}}));
  StartNode(std::move(s));
  StartExporter();
  auto r = Get("/metrics?collect[]=");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_FALSE(r.HasHeader("X-Tarnix-Role-Port"));
  EXPECT_EQ(r.Header("X-Tarnix-Cluster-Id"), "99");
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 0.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
}

TEST_F(MetricsPathTest, CollectParametersNarrowTheScrapers) {
  StartNode(RoleScenario("self", "3306"));  // every scraper's statement fails
  StartExporter({"--no-collect.info_schema.tables"});
  auto durations_of = [&](const std::string& target) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << r.error;
    return LinesWithPrefix(r.body, "tarnix_exporter_collector_duration_seconds{");
  };
  auto two = durations_of("/metrics?collect[]=info_schema.processlist&collect[]=events");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NE(two[0].find("\"collect.events\""), std::string::npos);
  EXPECT_NE(two[1].find("\"collect.info_schema.processlist\""), std::string::npos);
  EXPECT_NE(two[2].find("\"connection\""), std::string::npos);

  EXPECT_EQ(durations_of("/metrics?collect[]=").size(), 1u);  // one empty value: none run
  EXPECT_EQ(durations_of("/metrics?collect[]=info_schema.tables").size(), 1u);  // turned off
  EXPECT_EQ(durations_of("/metrics?collect[]=no_such_scraper").size(), 1u);
  // Without brackets the parameter is not the selector: all nine enabled scrapers run.
  EXPECT_EQ(durations_of("/metrics?collect=events").size(), 10u);
}

TEST_F(MetricsPathTest, SelfMetricsAccumulateAcrossRequests) {
  StartNode(RoleScenario("self", "3306"));
  StartExporter();
  for (int i = 1; i <= 3; ++i) {
    auto r = Get("/metrics?collect[]=info_schema.processlist");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrapes_total"), i);
    EXPECT_EQ(SeriesValue(r.body,
                          "tarnix_exporter_scrape_errors_total{collector=\"collect.info_schema.processlist\"}"),
              i);
  }
  // A fully successful scrape afterwards tells its own outcome.
  auto ok = Get("/metrics?collect[]=");
  EXPECT_EQ(SeriesValue(ok.body, "tarnix_exporter_last_scrape_error"), 0.0);
  // Only the metrics path is instrumented, and a request sees the ones before it.
  EXPECT_EQ(SeriesValue(ok.body, "http_requests_total{code=\"200\",handler=\"metrics\",method=\"get\"}"),
            3.0);
  Get("/roleport");
  auto after = Get("/metrics?collect[]=");
  EXPECT_EQ(SeriesValue(after.body, "http_requests_total{code=\"200\",handler=\"metrics\",method=\"get\"}"),
            4.0);
}

TEST_F(MetricsPathTest, OverlappingRequestsUseOneConnectionEachAndCloseThem) {
  simnode::Scenario slow(kUser, kPassword);
  auto role = TextResult({"a", "b"}, {{"self", "3306"}});
  role.delay_ms = 400;
  slow.AddExact("select IFNULL(@@master_aggregator, ''), @@port", role);
  slow.AddExact("show cluster id", TextResult({"Cluster Id"}, {{"1"}}));
  StartNode(std::move(slow));
  StartExporter();
  node_->ClearLog();

  constexpr int kRequests = 4;
  std::vector<std::future<harness::HttpResponse>> inflight;
  for (int i = 0; i < kRequests; ++i) {
    inflight.push_back(std::async(std::launch::async, [&] { return Get("/metrics?collect[]="); }));
  }
  for (auto& f : inflight) EXPECT_EQ(f.get().status, 200);
  EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, std::chrono::seconds(5)));
  EXPECT_EQ(node_->ConnectionsOpened(), static_cast<uint64_t>(kRequests));
  EXPECT_GE(node_->MaxConnectionsOpenAtOnce(), 2);
  EXPECT_LE(node_->MaxConnectionsOpenAtOnce(), kRequests);

  auto r = Get("/metrics?collect[]=");
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrapes_total"), kRequests + 1);
  EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, std::chrono::seconds(5)));
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST_F(MetricsPathTest, GzipAndProtobufAnswersDecode) {
  StartNode(RoleScenario("self", "3306"));
  StartExporter();

  auto gz = Get("/metrics?collect[]=", {{"Accept-Encoding", "deflate, gzip;q=0.5"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("Content-Length"), std::to_string(gz.body.size()));
  EXPECT_EQ(SeriesValue(Gunzip(gz.body), "tarnix_up"), 1.0);

  auto plain = Get("/metrics?collect[]=", {{"Accept-Encoding", "deflate"}});
  EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  auto pb = Get("/metrics?collect[]=",
                {{"Accept",
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2"}});
  ASSERT_EQ(pb.status, 200);
  EXPECT_EQ(pb.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(pb.Header("X-Tarnix-Role-Port"), "ma:3306");
  bool found = false;
  size_t pos = 0;
  while (pos < pb.body.size()) {
    uint64_t len = 0;
    int shift = 0;
    while (true) {
      uint8_t b = static_cast<uint8_t>(pb.body[pos++]);
      len |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      shift += 7;
    }
    io::prometheus::client::MetricFamily family;
    ASSERT_TRUE(family.ParseFromArray(pb.body.data() + pos, static_cast<int>(len)));
    pos += len;
    if (family.name() == "tarnix_up") {
      found = true;
      ASSERT_EQ(family.metric_size(), 1);
      EXPECT_EQ(family.metric(0).gauge().value(), 1.0);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(MetricsPathTest, TwoVariablesOfOneMetricNameFailTheirScraperNotTheAnswer) {
  // Two variables that clean to one metric name (with different help): the
  // first is served, and the scraper counts the fault.
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact("SHOW VARIABLES", TextResult({"Variable_name", "Value"}, {{"Max_Conn", "1"}, {"max_conn", "2"}}));
  StartNode(std::move(s));
  StartExporter();
  auto r = Get("/metrics?collect[]=show_variables");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SeriesValue(r.body, "tarnix_variable_max_conn"), 1.0) << r.body;
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_collector_success{collector=\"collect.show_variables\"}"), 0.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrape_errors_total{collector=\"collect.show_variables\"}"), 1.0);
  EXPECT_EQ(r.Header("X-Tarnix-Role-Port"), "ma:3306");
}

}  // namespace
}  // namespace exporter_test
