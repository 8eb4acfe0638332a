// The dashboard and the recording rules against a real Prometheus: a master
// aggregator and a child aggregator (heartbeat scraper on) are scraped under
// the shipped examples/prometheus.yml with the shipped rule files, then every
// panel expression of deploy/grafana/tarnix.json and every recording rule must
// parse and return data. The expressions are read from the files, so a
// renamed metric fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simnode/simnode.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the one occurrence of `from`; a missing one fails the test, so a
// changed example is noticed rather than silently not adapted.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "examples/prometheus.yml no longer holds: " << from;
  text.replace(at, from.size(), to);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string UrlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An instant query's outcome: an error text (parse errors included) or the
// number of series it returned.
struct QueryResult {
  std::string error;
  size_t series = 0;
  json result;
};

QueryResult Query(int port, const std::string& expr) {
  QueryResult q;
  auto r = harness::HttpGet(port, "/api/v1/query?query=" + UrlEncode(expr));
  auto j = json::parse(r.body, nullptr, false);
  if (r.status == 0) {
    q.error = r.error;
  } else if (j.is_discarded() || j.value("status", "") != "success") {
    q.error = "HTTP " + std::to_string(r.status) + ": " + r.body;
  } else {
    q.result = j["data"]["result"];
    q.series = q.result.is_array() ? q.result.size() : 1;
  }
  return q;
}

// Every query of every panel, rows' nested panels included.
void CollectExpressions(const json& panels, std::vector<std::pair<std::string, std::string>>* out) {
  for (const json& p : panels) {
    if (p.contains("panels")) CollectExpressions(p["panels"], out);
    if (!p.contains("targets")) continue;
    for (const json& t : p["targets"]) out->emplace_back(p.value("title", "?"), t.value("expr", ""));
  }
}

simnode::Scenario Load(const std::string& name) {
  auto s = simnode::Scenario::LoadFile(std::string(TARNIX_SOURCE_DIR) + "/tests/scenarios/" + name);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : simnode::Scenario();
}

std::string DsnFor(const simnode::Scenario& s, int port) {
  return s.user() + ":" + s.password() + "@tcp(127.0.0.1:" + std::to_string(port) + ")/information_schema";
}

TEST(DashboardTest, EveryPanelAndRecordingRuleReturnsData) {
  const std::string src = TARNIX_SOURCE_DIR;
  simnode::Scenario master_scenario = Load("master.json");
  simnode::Scenario child_scenario = Load("child.json");
  simnode::Server master(master_scenario), child(child_scenario);
  ASSERT_TRUE(master.Start().ok());
  ASSERT_TRUE(child.Start().ok());
  harness::ExporterProcess master_exporter, child_exporter;
  // One scraper behind its cache, for the panel of result ages.
  ASSERT_TRUE(master_exporter.Start({"--collect.min-interval=info_schema.tables=1m"},
                                    {{"DATA_SOURCE_NAME", DsnFor(master_scenario, master.port())}}))
      << master_exporter.Stderr();
  ASSERT_TRUE(child_exporter.Start({"--collect.heartbeat"},
                                   {{"DATA_SOURCE_NAME", DsnFor(child_scenario, child.port())}}))
      << child_exporter.Stderr();
  const std::string master_target = "127.0.0.1:" + std::to_string(master_exporter.port());
  const std::string child_target = "127.0.0.1:" + std::to_string(child_exporter.port());

  // The shipped configuration, scraping and evaluating every second.
  test_support::ScopedTempDir dir("tarnix-kit-");
  ASSERT_TRUE(dir.error().ok()) << dir.error().message();
  std::string config = ReadFile(src + "/examples/prometheus.yml");
  ReplaceOnce(config, "scrape_interval: 15s", "scrape_interval: 1s");
  ReplaceOnce(config, "scrape_timeout: 10s", "scrape_timeout: 1s");
  ReplaceOnce(config, "evaluation_interval: 15s", "evaluation_interval: 1s");
  ReplaceOnce(config, "targets: ['localhost:9104']", "targets: ['" + master_target + "', '" + child_target + "']");
  std::ofstream(dir.path() + "/prometheus.yml") << config;
  for (const char* rules : {"tarnix_rules.yml", "tarnix_alerts.yml"})
    fs::copy_file(src + "/deploy/prometheus/" + rules, dir.path() + "/" + rules);
  const int port = harness::FreePort();
  test_support::ScopedProcess prometheus({"prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
                                          "--storage.tsdb.path=" + dir.path() + "/data",
                                          "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                         dir.path() + "/prometheus.log");
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();

  const json dashboard = json::parse(ReadFile(src + "/deploy/grafana/tarnix.json"), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  std::vector<std::pair<std::string, std::string>> exprs;  // (what, expression)
  CollectExpressions(dashboard["panels"], &exprs);
  ASSERT_FALSE(exprs.empty());
  // Grafana's variables as Grafana fills them: "All" nodes, a rate window of
  // a few scrapes.
  for (auto& [what, expr] : exprs) {
    what = "panel \"" + what + "\": " + expr;
    ReplaceAll(expr, "$__rate_interval", "30s");
    ReplaceAll(expr, "$instance", master_target + "|" + child_target);
  }

  // The instance variable lists both nodes.
  std::string variable_metric;
  for (const json& v : dashboard["templating"]["list"])
    if (v.value("name", "") == "instance") variable_metric = v["query"]["query"].get<std::string>();
  ASSERT_EQ(variable_metric, "label_values(tarnix_up, instance)");

  // Waits (bounded) until every rule is loaded and evaluated and every
  // expression has data; then reports whatever still fails.
  std::map<std::string, std::string> failures;
  json groups;
  for (int attempt = 0; attempt < 90; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    failures.clear();
    auto rules = harness::HttpGet(port, "/api/v1/rules");
    auto j = json::parse(rules.body, nullptr, false);
    groups = j.is_discarded() ? json() : j["data"]["groups"];
    if (!groups.is_array() || groups.size() != 2) {
      failures["rules"] = "rule groups not loaded: " + rules.body;
      continue;
    }
    for (const json& g : groups) {
      for (const json& rule : g["rules"]) {
        const std::string name = rule.value("name", "");
        if (rule.value("health", "") != "ok")
          failures[name] = "rule health " + rule.value("health", "") + ": " + rule.value("lastError", "");
        if (rule.value("type", "") != "recording") continue;
        // The rule's own expression and the series it records.
        for (const std::string& expr : {rule.value("query", ""), name}) {
          QueryResult q = Query(port, expr);
          if (!q.error.empty() || q.series == 0)
            failures["rule " + name + ": " + expr] = q.error.empty() ? "no data" : q.error;
        }
      }
    }
    for (const auto& [what, expr] : exprs) {
      QueryResult q = Query(port, expr);
      if (!q.error.empty() || q.series == 0) failures[what] = q.error.empty() ? "no data" : q.error;
    }
    QueryResult nodes = Query(port, "tarnix_up");
    if (nodes.series != 2) failures["variable instance"] = "tarnix_up has " + std::to_string(nodes.series) + " series";
    if (failures.empty()) break;
  }
  for (const auto& [what, why] : failures) ADD_FAILURE() << what << "\n  " << why;
  if (!failures.empty()) {
    ADD_FAILURE() << "prometheus log:\n"
                  << ReadFile(dir.path() + "/prometheus.log") << "\nexporters:\n"
                  << master_exporter.Stderr() << child_exporter.Stderr();
  }

  // The role rule tells the two nodes apart.
  QueryResult roles = Query(port, "instance:tarnix_node_role:code");
  std::map<std::string, std::string> role_of;
  for (const json& s : roles.result) role_of[s["metric"]["instance"]] = s["value"][1];
  EXPECT_EQ(role_of[master_target], "3");
  EXPECT_EQ(role_of[child_target], "2");
  // No alert fires for two healthy nodes.
  QueryResult alerts = Query(port, "ALERTS{alertstate=\"firing\"}");
  EXPECT_EQ(alerts.series, 0u) << alerts.result.dump();
}

}  // namespace
