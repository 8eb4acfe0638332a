// What each answer tells about its own scrapers and its node: a success per
// collector, error counters that exist from the start, and the node's role,
// port and cluster id; on the metrics path and on probes alike.
#include <gtest/gtest.h>

#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"

namespace exporter_test {
namespace {

constexpr char kStatus[] = "SHOW STATUS EXTENDED";
constexpr char kStatusTarget[] = "/metrics?collect[]=show_status_extended";

std::string Success(const std::string& collector) {
  return "tarnix_exporter_collector_success{collector=\"" + collector + "\"}";
}
std::string Errors(const std::string& collector) {
  return "tarnix_exporter_scrape_errors_total{collector=\"" + collector + "\"}";
}

TEST(CollectorSuccessTest, SuccessAndErrorCountsBeforeAndAfterAFailingScraper) {
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact(kStatus, std::vector<simnode::Response>{
                          TextResult({"Variable_name", "Value"}, {{"Uptime", "5"}}),
                          simnode::Response::Error(1105, "HY000", "status unavailable"),
                          TextResult({"Variable_name", "Value"}, {{"Uptime", "6"}})});
  simnode::Server node(std::move(s));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, {{"DATA_SOURCE_NAME", DsnFor(node.port())}})) << exporter.Stderr();

  harness::HttpResponse first = harness::HttpGet(exporter.port(), kStatusTarget);
  // Every enabled scraper's counter is there at 0 before any error, whether
  // or not this scrape ran it; a scraper that is off has none.
  for (const char* on : {"collect.show_status_extended", "collect.info_schema.tables", "collect.events",
                         "collect.info_schema.processlist"}) {
    EXPECT_EQ(SeriesValue(first.body, Errors(on)), 0.0) << on << "\n" << first.body;
  }
  EXPECT_FALSE(SeriesValue(first.body, Errors("collect.heartbeat")).has_value());
  EXPECT_EQ(SeriesValue(first.body, Success("collect.show_status_extended")), 1.0);
  EXPECT_EQ(SeriesValue(first.body, Success("connection")), 1.0);
  // The same label values as the durations: only what this scrape ran.
  EXPECT_EQ(LinesWithPrefix(first.body, "tarnix_exporter_collector_success{").size(),
            LinesWithPrefix(first.body, "tarnix_exporter_collector_duration_seconds{").size());
  EXPECT_FALSE(SeriesValue(first.body, Success("collect.info_schema.tables")).has_value());

  harness::HttpResponse failed = harness::HttpGet(exporter.port(), kStatusTarget);
  EXPECT_EQ(SeriesValue(failed.body, Success("collect.show_status_extended")), 0.0) << failed.body;
  EXPECT_EQ(SeriesValue(failed.body, Errors("collect.show_status_extended")), 1.0);
  EXPECT_EQ(SeriesValue(failed.body, Success("connection")), 1.0);

  harness::HttpResponse recovered = harness::HttpGet(exporter.port(), kStatusTarget);
  EXPECT_EQ(SeriesValue(recovered.body, Success("collect.show_status_extended")), 1.0);
  EXPECT_EQ(SeriesValue(recovered.body, Errors("collect.show_status_extended")), 1.0);

  // A node that does not answer: the connection failed, and no scraper ran.
  node.Stop();
  harness::HttpResponse down = harness::HttpGet(exporter.port(), kStatusTarget);
  EXPECT_EQ(SeriesValue(down.body, "tarnix_up"), 0.0);
  EXPECT_EQ(SeriesValue(down.body, Success("connection")), 0.0) << down.body;
  EXPECT_FALSE(SeriesValue(down.body, Success("collect.show_status_extended")).has_value());
}

TEST(NodeInfoTest, EachRoleOnMetricsAndProbeAnswersAndNoneWhenTheRoleQueryFails) {
  simnode::Server node(RoleScenario("self", "3306"));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--probe.allowed-targets=127.0.0.1"}, {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();
  const std::string probe = "/probe?target=127.0.0.1:" + std::to_string(node.port()) + "&collect[]=";

  struct Case {
    const char* name;
    std::optional<std::string> master;
    const char* port;
    const char* cluster_id;
    const char* series;  // "" when absent
  } cases[] = {
      {"master aggregator", "self", "3306", "42", "tarnix_node_info{cluster_id=\"42\",port=\"3306\",role=\"ma\"}"},
      {"child aggregator", "127.0.0.9:3306", "3307", "42", "tarnix_node_info{cluster_id=\"42\",port=\"3307\",role=\"ca\"}"},
      {"leaf", std::nullopt, "3308", "7", "tarnix_node_info{cluster_id=\"7\",port=\"3308\",role=\"leaf\"}"},
      {"role query fails", std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.series).empty()) {
      simnode::Scenario s(kUser, kPassword);
      s.AddExact("select IFNULL(@@master_aggregator, ''), @@port",
                 simnode::Response::Error(1193, "HY000", "Unknown system variable 'master_aggregator'"));
      node.SetScenario(std::move(s));
    } else {
      node.SetScenario(RoleScenario(c.master, c.port, c.cluster_id));
    }
    for (const std::string& target : {std::string("/metrics?collect[]="), probe}) {
      harness::HttpResponse r = harness::HttpGet(exporter.port(), target);
      ASSERT_EQ(r.status, 200) << r.error;
      const auto info = LinesWithPrefix(r.body, "tarnix_node_info{");
      if (std::string(c.series).empty()) {
        EXPECT_TRUE(info.empty()) << target << "\n" << r.body;
      } else {
        ASSERT_EQ(info.size(), 1u) << target << "\n" << r.body;
        EXPECT_EQ(info[0], std::string(c.series) + " 1");
      }
    }
  }
}

}  // namespace
}  // namespace exporter_test
