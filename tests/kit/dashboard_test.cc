// The dashboard and the rules against a real Prometheus, under each shipped
// configuration with the shipped rule files: examples/prometheus.yml scraping
// a master and a child aggregator (heartbeat scraper on) through /metrics, and
// examples/prometheus-cluster.yml finding a master, a child aggregator and two
// leaves through one exporter's /discovery and scraping them through /probe.
// Every rule must be healthy, every recording rule and every panel expression
// of deploy/grafana/tarnix.json must return data with the dashboard's
// variables filled in as Grafana fills them, none when the job or the node
// variable matches nothing (a panel that ignored one would show other jobs'
// nodes), and the variables must list the configuration's jobs and nodes. The
// expressions are read from the files, so a renamed metric or a job name
// written into a query fails here. Under the cluster configuration each node's
// series arrive once and under the exporter's own label names, and an
// exporter that stops raises one alert, for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simnode/simnode.h"
#include "tests/cluster/sim_cluster.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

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
  ASSERT_NE(at, std::string::npos) << "the example configuration no longer holds: " << from;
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

// Series that exporters built before them do not serve. An expression that
// reads one (itself or through a recording rule) may come back empty only
// while Prometheus holds no series of that name at all, so the check turns
// strict by itself once the exporter serves them.
const char* const kNewerSeries[] = {"tarnix_node_info", "tarnix_exporter_collector_success",
                                    "tarnix_exporter_collector_age_seconds"};

// The values of a label over the series `match` selects, as Grafana's
// label_values(match, label) lists them.
std::set<std::string> LabelValues(int port, const std::string& label, const std::string& match) {
  auto r = harness::HttpGet(port, "/api/v1/label/" + label + "/values?match[]=" + UrlEncode(match));
  auto j = json::parse(r.body, nullptr, false);
  std::set<std::string> values;
  if (j.is_discarded() || !j["data"].is_array()) return values;
  for (const json& v : j["data"]) values.insert(v.get<std::string>());
  return values;
}

// A multi-value variable set to "All": its allValue when it has one, else
// every value as one regular expression, as Grafana writes it.
std::string AllOf(const json& variable, const std::set<std::string>& values) {
  if (variable.contains("allValue") && variable["allValue"].is_string()) return variable["allValue"];
  std::string re;
  for (const std::string& v : values) re += (re.empty() ? "(" : "|") + v;
  return re + ")";
}

// Every panel, rows' nested panels included.
void CollectPanels(const json& panels, std::vector<json>* out) {
  for (const json& p : panels) {
    out->push_back(p);
    if (p.contains("panels")) CollectPanels(p["panels"], out);
  }
}

// The dashboard as Grafana lays it out: panel ids are its keys, and two
// panels that run the same queries, whatever their selectors, show one thing
// twice.
TEST(DashboardTest, PanelsAreDistinct) {
  const json dashboard =
      json::parse(ReadFile(std::string(TARNIX_SOURCE_DIR) + "/deploy/grafana/tarnix.json"), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  std::vector<json> panels;
  CollectPanels(dashboard["panels"], &panels);
  std::map<int, std::string> title_of_id;
  std::map<std::set<std::string>, std::string> title_of_queries;
  for (const json& p : panels) {
    const std::string title = p.value("title", "?");
    const auto [id, fresh_id] = title_of_id.emplace(p.value("id", -1), title);
    EXPECT_TRUE(fresh_id) << "panels \"" << id->second << "\" and \"" << title << "\" share id " << id->first;
    if (!p.contains("targets")) continue;
    // Selectors left out: a copy that lost a variable still repeats.
    std::set<std::string> queries;
    for (const json& t : p["targets"])
      queries.insert(std::regex_replace(t.value("expr", ""), std::regex(R"(\{[^}]*\})"), "{}"));
    const auto [same, fresh] = title_of_queries.emplace(queries, title);
    EXPECT_TRUE(fresh) << "panel \"" << title << "\" repeats \"" << same->second << "\"";
  }
}

struct Expected {
  std::set<std::string> jobs;  // what the job variable lists
  std::set<std::string> instances;  // what the instance variable lists with every job
  std::map<std::string, std::string> role_codes;  // instance -> instance:tarnix_node_role:code
  size_t nodes = 0;  // each with one tarnix_up series
};

// Runs Prometheus with `config` (an example with this test's targets and
// one-second intervals) and the shipped rule files, and checks the rules and
// the dashboard against what it scrapes.
// `after`, when given, runs last, with Prometheus still running on its port.
void CheckDashboard(const std::string& config, const Expected& expected,
                    const std::function<std::string()>& exporter_logs,
                    const std::function<void(int)>& after = nullptr) {
  const std::string src = TARNIX_SOURCE_DIR;
  test_support::ScopedTempDir dir("tarnix-kit-");
  ASSERT_TRUE(dir.error().ok()) << dir.error().message();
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
  std::vector<std::pair<std::string, std::string>> panel_exprs;  // (panel title, expression)
  CollectExpressions(dashboard["panels"], &panel_exprs);
  ASSERT_FALSE(panel_exprs.empty());

  // The node variable lists the nodes of the jobs picked in the job variable.
  json job_variable, instance_variable;
  for (const json& v : dashboard["templating"]["list"]) {
    if (v.value("name", "") == "job") job_variable = v;
    if (v.value("name", "") == "instance") instance_variable = v;
  }
  ASSERT_EQ(job_variable["query"]["query"], "label_values(tarnix_up, job)");
  ASSERT_EQ(instance_variable["query"]["query"], "label_values(tarnix_up{job=~\"$job\"}, instance)");

  // Waits (bounded) until every rule is loaded and evaluated and every
  // expression has data; then reports whatever still fails.
  std::map<std::string, std::string> failures;
  std::set<std::string> allowed_empty;
  for (int attempt = 0; attempt < 90; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    failures.clear();
    allowed_empty.clear();
    auto rules = harness::HttpGet(port, "/api/v1/rules");
    auto j = json::parse(rules.body, nullptr, false);
    json groups = j.is_discarded() ? json() : j["data"]["groups"];
    if (!groups.is_array() || groups.size() != 2) {
      failures["rules"] = "rule groups not loaded: " + rules.body;
      continue;
    }
    std::set<std::string> absent;  // newer series Prometheus holds none of
    for (const char* name : kNewerSeries)
      if (Query(port, "count({__name__=\"" + std::string(name) + "\"})").series == 0) absent.insert(name);
    std::map<std::string, std::string> recorded;  // recording rule -> its expression
    std::vector<std::pair<std::string, std::string>> exprs;  // (what, expression)
    for (const json& g : groups) {
      for (const json& rule : g["rules"]) {
        const std::string name = rule.value("name", "");
        if (rule.value("health", "") != "ok")
          failures[name] = "rule health " + rule.value("health", "") + ": " + rule.value("lastError", "");
        if (rule.value("type", "") != "recording") continue;
        recorded[name] = rule.value("query", "");
        // The rule's own expression and the series it records.
        exprs.emplace_back("rule " + name + ": " + recorded[name], recorded[name]);
        exprs.emplace_back("rule " + name, name);
      }
    }

    // Grafana's variables as Grafana fills them: "All" jobs and nodes, a rate
    // window of a few scrapes.
    const std::set<std::string> jobs = LabelValues(port, "job", "tarnix_up");
    const std::string job_value = AllOf(job_variable, jobs);
    const std::set<std::string> instances = LabelValues(port, "instance", "tarnix_up{job=~\"" + job_value + "\"}");
    const std::string instance_value = AllOf(instance_variable, instances);
    if (jobs != expected.jobs) failures["variable job"] = "lists " + json(jobs).dump();
    if (instances != expected.instances) failures["variable instance"] = "lists " + json(instances).dump();
    for (auto [title, expr] : panel_exprs) {
      const std::string what = "panel \"" + title + "\": " + expr;
      ReplaceAll(expr, "$__rate_interval", "30s");
      ReplaceAll(expr, "$job", job_value);
      ReplaceAll(expr, "$instance", instance_value);
      exprs.emplace_back(what, expr);
    }

    for (const auto& [what, expr] : exprs) {
      QueryResult q = Query(port, expr);
      if (!q.error.empty()) {
        failures[what] = q.error;
      } else if (q.series == 0) {
        std::string reads = expr;
        for (const auto& [name, query] : recorded)
          if (expr.find(name) != std::string::npos) reads += " " + query;
        bool newer_and_absent = false;
        for (const std::string& name : absent) newer_and_absent |= reads.find(name) != std::string::npos;
        if (newer_and_absent) {
          allowed_empty.insert(what);
        } else {
          failures[what] = "no data";
        }
      }
    }
    if (failures.empty()) break;
  }
  for (const auto& [what, why] : failures) ADD_FAILURE() << what << "\n  " << why;
  if (!failures.empty()) {
    ADD_FAILURE() << "prometheus log:\n" << ReadFile(dir.path() + "/prometheus.log") << "\nexporters:\n" << exporter_logs();
  }
  for (const std::string& what : allowed_empty)
    std::cout << "empty while the exporter serves none of its series: " << what << "\n";

  // Every panel obeys the variables: one that matches nothing empties it.
  for (auto [title, expr] : panel_exprs) {
    for (const auto& [variable, other] : {std::pair<std::string, std::string>{"$job", "$instance"},
                                          std::pair<std::string, std::string>{"$instance", "$job"}}) {
      std::string narrowed = expr;
      ReplaceAll(narrowed, "$__rate_interval", "30s");
      ReplaceAll(narrowed, variable, "matches-nothing");
      ReplaceAll(narrowed, other, ".+");
      QueryResult q = Query(port, narrowed);
      EXPECT_TRUE(q.error.empty() && q.series == 0)
          << "panel \"" << title << "\" ignores " << variable << ": " << expr << "\n  " << q.error << q.result.dump();
    }
  }

  // Each node's series arrive once, whichever job brings them. A scrape cut
  // by its one-second timeout on a busy machine leaves a node out of one
  // evaluation, so the count is waited for, not read once.
  QueryResult up;
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        up = Query(port, "count by (instance) (tarnix_up)");
        return up.series == expected.nodes;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(500)))
      << up.result.dump();
  QueryResult twice = Query(port, "count by (instance) (tarnix_up) > 1");
  EXPECT_EQ(twice.series, 0u) << twice.result.dump();
  // No target label of the configuration takes the name of one the exporter
  // sets: Prometheus would keep the exporter's under "exported_<name>".
  auto labels = json::parse(harness::HttpGet(port, "/api/v1/labels").body, nullptr, false);
  ASSERT_TRUE(!labels.is_discarded() && labels["data"].is_array());
  for (const json& name : labels["data"])
    EXPECT_NE(name.get<std::string>().rfind("exported_", 0), 0u) << "a label the exporter sets was renamed: " << name;

  // The role rule tells the nodes apart.
  if (allowed_empty.empty()) {
    std::map<std::string, std::string> role_of;
    test_support::WaitUntil(
        [&] {
          role_of.clear();
          for (const json& s : Query(port, "instance:tarnix_node_role:code").result)
            role_of[s["metric"]["instance"]] = s["value"][1];
          return role_of == expected.role_codes;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(500));
    for (const auto& [instance, code] : expected.role_codes) EXPECT_EQ(role_of[instance], code) << instance;
  }
  // No alert fires for healthy nodes.
  QueryResult alerts = Query(port, "ALERTS{alertstate=\"firing\"}");
  EXPECT_EQ(alerts.series, 0u) << alerts.result.dump();
  if (after) after(port);
}

// The exporter stops: once Prometheus has seen every target fail, the alerts
// about them (pending, as their hold time is minutes) are one
// TarnixExporterDown and nothing about the nodes it probed, and they stay so
// over a few more evaluations.
void ExpectOneExporterAlert(int port, harness::ExporterProcess& exporter, size_t targets) {
  exporter.Stop();
  const std::string all_failed = "count(up == 0) == " + std::to_string(targets);
  QueryResult alerts;
  bool seen = false;
  // Prometheus scrapes the targets at different moments, so a probe target
  // can fail before the exporter's own target does; its node alert goes
  // pending until then and resolves once the exporter's alert holds it back.
  for (int attempt = 0; attempt < 60 && !seen; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    alerts = Query(port, "ALERTS");
    seen = Query(port, all_failed).series == 1 && alerts.series == 1 &&
           alerts.result[0]["metric"].value("alertname", "") == "TarnixExporterDown";
  }
  ASSERT_TRUE(seen) << "up: " << Query(port, "up").result.dump() << "\nalerts: " << alerts.result.dump();
  for (int evaluation = 0; evaluation < 6; ++evaluation) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    alerts = Query(port, "ALERTS");
    ASSERT_EQ(alerts.series, 1u) << alerts.result.dump();
    EXPECT_EQ(alerts.result[0]["metric"].value("alertname", ""), "TarnixExporterDown") << alerts.result.dump();
    EXPECT_EQ(alerts.result[0]["metric"].value("instance", ""),
              "127.0.0.1:" + std::to_string(exporter.port())) << alerts.result.dump();
  }
}

TEST(DashboardTest, OneNodeConfiguration) {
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
  std::string config = ReadFile(std::string(TARNIX_SOURCE_DIR) + "/examples/prometheus.yml");
  ReplaceOnce(config, "scrape_interval: 15s", "scrape_interval: 1s");
  ReplaceOnce(config, "scrape_timeout: 10s", "scrape_timeout: 1s");
  ReplaceOnce(config, "evaluation_interval: 15s", "evaluation_interval: 1s");
  ReplaceOnce(config, "targets: ['localhost:9104']", "targets: ['" + master_target + "', '" + child_target + "']");

  Expected expected;
  expected.jobs = {"tarnix"};
  expected.instances = {master_target, child_target};
  expected.role_codes = {{master_target, "3"}, {child_target, "2"}};
  expected.nodes = 2;
  CheckDashboard(config, expected, [&] { return master_exporter.Stderr() + child_exporter.Stderr(); });
}

TEST(DashboardTest, ClusterConfiguration) {
  auto started = sim_cluster::SimCluster::Start(std::string(TARNIX_SOURCE_DIR) + "/tests/scenarios", 1, 2,
                                                /*record_statements=*/false);
  ASSERT_TRUE(started.ok()) << started.error().message();
  sim_cluster::SimCluster& cluster = **started;
  harness::ExporterProcess exporter;
  // One scraper behind its cache, which probes have as well.
  ASSERT_TRUE(exporter.Start({"--collect.heartbeat", "--collect.min-interval=info_schema.tables=1m"},
                             {{"DATA_SOURCE_NAME", cluster.Dsn(cluster.master())}}))
      << exporter.Stderr();
  const std::string exporter_address = "127.0.0.1:" + std::to_string(exporter.port());

  // The shipped configuration with this test's exporter, scraping, finding
  // and evaluating every second.
  std::string config = ReadFile(std::string(TARNIX_SOURCE_DIR) + "/examples/prometheus-cluster.yml");
  ReplaceAll(config, "tarnix-exporter:9104", exporter_address);
  ReplaceOnce(config, "scrape_interval: 30s", "scrape_interval: 1s");
  ReplaceOnce(config, "scrape_timeout: 25s", "scrape_timeout: 1s");
  ReplaceOnce(config, "evaluation_interval: 30s", "evaluation_interval: 1s");
  ReplaceOnce(config, "refresh_interval: 60s", "refresh_interval: 1s");

  // Each probed node under its own address; the master aggregator, the
  // exporter's own node, under the exporter's job and address.
  Expected expected;
  expected.jobs = {"tarnix-cluster", "tarnix-exporter"};
  expected.instances = {exporter_address};
  expected.role_codes[exporter_address] = "3";
  for (const sim_cluster::Node& node : cluster.nodes()) {
    if (node.type == "MA") continue;
    const std::string address = "127.0.0.1:" + std::to_string(node.port());
    expected.instances.insert(address);
    expected.role_codes[address] = node.type == "CA" ? "2" : "1";
  }
  expected.nodes = cluster.nodes().size();
  CheckDashboard(config, expected, [&] { return exporter.Stderr(); },
                 [&](int port) { ExpectOneExporterAlert(port, exporter, cluster.nodes().size()); });
}

}  // namespace
