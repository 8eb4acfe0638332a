// Custom collectors: what a file's keys make of a node's rows, what is refused
// when a file is read, and how a set of files follows their edits.
#include "tarnix_exporter/collector/custom_collector.h"
#include "tarnix_exporter/collector/custom_collector_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/collector/scrape_fixture.h"
#include "tests/support/subprocess.h"

namespace tarnix::collector::testing {
namespace {

using Labels = std::map<std::string, std::string>;

simnode::Response Result(std::vector<std::string> columns, std::vector<simnode::Row> rows) {
  std::vector<simnode::Column> cols;
  for (auto& c : columns) cols.push_back(Text(c));
  return simnode::Response::ResultSet(std::move(cols), std::move(rows));
}

CustomScraper MustParse(const std::string& text) {
  auto def = ParseCollectorFile(text, "test.collector.yml");
  EXPECT_TRUE(def.ok()) << def.error().message();
  return CustomScraper(def.ok() ? *def : CustomCollectorDef{});
}

class CustomCollectorScrapeTest : public ScrapeTest {};

TEST_F(CustomCollectorScrapeTest, EachKeyOfTheFormat) {
  struct Expected {
    std::string name;
    Labels labels;
    double value;
    int64_t timestamp_ms = 0;
  };
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<std::string, simnode::Response>> answers;
    std::vector<Expected> series;
    platform::metrics::MetricType type = platform::metrics::MetricType::kGauge;
    double skipped = 0;  // values counted in tarnix_exporter_custom_rows_skipped_total
  } cases[] = {
      {"key_labels, static_labels and one value column",
       R"(collector_name: app
metrics:
  - metric_name: app_queue_depth
    type: gauge
    help: 'Rows waiting per queue.'
    key_labels: [queue]
    static_labels: {env: prod}
    values: [depth]
    query: SELECT queue, depth FROM app.queues
)",
       {{"SELECT queue, depth FROM app.queues", Result({"queue", "depth"}, {{"a", "3"}, {"b", "0.5"}})}},
       {{"app_queue_depth", {{"env", "prod"}, {"queue", "a"}}, 3}, {"app_queue_depth", {{"env", "prod"}, {"queue", "b"}}, 0.5}}},
      {"value_label with several values, a counter",
       R"(collector_name: app
metrics:
  - metric_name: app_io_seconds_total
    type: counter
    help: 'IO seconds.'
    key_labels: [db]
    value_label: direction
    values: [rd, wr]
    query: SELECT db, rd, wr FROM app.io
)",
       {{"SELECT db, rd, wr FROM app.io", Result({"db", "rd", "wr"}, {{"x", "1", "2"}})}},
       {{"app_io_seconds_total", {{"db", "x"}, {"direction", "rd"}}, 1},
        {"app_io_seconds_total", {{"db", "x"}, {"direction", "wr"}}, 2}},
       platform::metrics::MetricType::kCounter},
      {"static_value: an info-style series per row, from key columns only",
       R"(collector_name: app
metrics:
  - metric_name: app_build_info
    type: gauge
    help: 'Application build.'
    key_labels: [version, commit]
    static_value: 1
    query: SELECT version, commit FROM app.build
)",
       {{"SELECT version, commit FROM app.build", Result({"version", "commit"}, {{"1.2", "abc"}})}},
       {{"app_build_info", {{"version", "1.2"}, {"commit", "abc"}}, 1}}},
      {"columns match without regard to case; NULL and non-numeric values give no series",
       R"(collector_name: app
min_interval: 1m
roles: [ma, ca, leaf]
timeout: 5s
max_series: 10
metrics:
  - metric_name: app_lag_seconds
    type: gauge
    help: 'Lag per pipeline.'
    key_labels: [pipeline]
    values: [lag]
    query: |
      -- per pipeline
      SELECT PIPELINE, LAG FROM app.pipelines;
)",
       {{"-- per pipeline\nSELECT PIPELINE, LAG FROM app.pipelines",
         Result({"PIPELINE", "LAG"}, {{"p1", "12"}, {"p2", std::nullopt}, {"p3", "soon"}, {std::nullopt, "-1e3"}})}},
       {{"app_lag_seconds", {{"pipeline", "p1"}}, 12}, {"app_lag_seconds", {{"pipeline", ""}}, -1000}},
       platform::metrics::MetricType::kGauge,
       2},
      {"untyped, timestamp_value in seconds (a row without one is skipped), no_prepared_statement at both levels",
       R"(collector_name: app
metrics:
  - metric_name: app_last_load
    type: untyped
    help: 'Rows of the last load.'
    key_labels: [job]
    values: [n]
    timestamp_value: at
    no_prepared_statement: true
    query_ref: loads
queries:
  - query_name: loads
    no_prepared_statement: false
    query: SELECT job, n, at FROM app.loads
)",
       {{"SELECT job, n, at FROM app.loads",
         Result({"job", "n", "at"}, {{"a", "5", "1700000000.25"}, {"b", "6", std::nullopt}})}},
       {{"app_last_load", {{"job", "a"}}, 5, 1700000000250}},
       platform::metrics::MetricType::kUntyped,
       1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    simnode::Scenario s("exporter", "pw");
    for (auto& [sql, answer] : c.answers) s.AddExact(sql, answer);
    if (server_) {
      pool_->Close();
      server_->Stop();
    }
    StartNode(std::move(s));
    CustomScraper scraper = MustParse(c.file);
    platform::metrics::Counter& skipped = CustomRowsSkipped()->WithLabelValues({"collect.custom.app"});
    const double skipped_before = skipped.Value();
    CollectingSink sink;
    platform::Error err = scraper.Scrape(*pool_, sink);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(sink.failures().empty());
    ASSERT_EQ(sink.series().size(), c.series.size());
    for (const Expected& e : c.series) {
      EXPECT_EQ(sink.Value(e.name, e.labels), e.value) << e.name;
    }
    for (const Series& got : sink.series()) {
      EXPECT_EQ(got.type, c.type);
      for (const Expected& e : c.series) {
        if (e.labels == got.labels) {
          EXPECT_EQ(got.timestamp_ms, e.timestamp_ms);
        }
      }
    }
    EXPECT_EQ(skipped.Value() - skipped_before, c.skipped);
    EXPECT_EQ(Statements().size(), c.answers.size());
  }
}

TEST_F(CustomCollectorScrapeTest, AQueryUsedByTwoMetricsIsReadOnce) {
  simnode::Scenario s("exporter", "pw");
  s.AddExact("SELECT db, rd, wr FROM app.io", Result({"db", "rd", "wr"}, {{"x", "1", "2"}, {"y", "3", "4"}}));
  StartNode(std::move(s));
  CustomScraper scraper = MustParse(R"(collector_name: app
metrics:
  - metric_name: app_read_total
    type: counter
    help: 'Reads.'
    key_labels: [db]
    values: [rd]
    query_ref: io
  - metric_name: app_write_total
    type: counter
    help: 'Writes.'
    key_labels: [db]
    values: [wr]
    query_ref: io
queries:
  - query_name: io
    query: SELECT db, rd, wr FROM app.io
)");
  ASSERT_TRUE(Scrape(scraper).ok());
  EXPECT_EQ(Statements(), std::vector<std::string>{"SELECT db, rd, wr FROM app.io"});
  EXPECT_EQ(sink_.Value("app_read_total", {{"db", "y"}}), 3);
  EXPECT_EQ(sink_.Value("app_write_total", {{"db", "y"}}), 4);
}

TEST_F(CustomCollectorScrapeTest, AFailedQueryDropsOnlyTheMetricsThatReadIt) {
  simnode::Scenario s("exporter", "pw");
  s.AddExact("SELECT v FROM one", Result({"v"}, {{"7"}}));
  s.AddExact("SELECT a, v FROM t", Result({"a", "v"}, {{"1", "1"}, {"2", "2"}, {"3", "3"}}));
  s.AddExact("SELECT a FROM t", Result({"a"}, {{"1"}}));
  s.AddExact("SELECT v FROM gone", simnode::Response::Error(1146, "42S02", "Table 'gone' doesn't exist"));
  StartNode(std::move(s));
  // The failing metrics come first, so that a failure must not end the run.
  struct Case {
    const char* name;
    std::string top, bad_metrics, queries;
    std::string error;
  } cases[] = {
      {"a column its metric needs is missing", "",
       "  - {metric_name: bad_metric, type: gauge, help: h, values: [v], query_ref: io}\n"
       "  - {metric_name: other_metric, type: gauge, help: h, values: [a], query_ref: io}\n",
       "queries:\n  - {query_name: io, query: SELECT a FROM t}\n",
       "query io (metrics bad_metric, other_metric): metric bad_metric needs the column \"v\", which its result lacks "
       "(columns: a)"},
      {"more series than max_series allows", "max_series: 2\n",
       "  - {metric_name: bad_metric, type: gauge, help: h, key_labels: [a], values: [v], query: 'SELECT a, v FROM t'}\n",
       "", "query of metric bad_metric: 3 series came, more than the collector's max_series of 2 allows"},
      {"the statement fails", "",
       "  - {metric_name: bad_metric, type: gauge, help: h, values: [v], query: SELECT v FROM gone}\n", "",
       "query of metric bad_metric: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomScraper scraper =
        MustParse("collector_name: app\n" + c.top + "metrics:\n" + c.bad_metrics +
                  "  - {metric_name: good_metric, type: gauge, help: h, values: [v], query: SELECT v FROM one}\n" +
                  c.queries);
    CollectingSink sink;
    platform::Error err = scraper.Scrape(*pool_, sink);
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
    EXPECT_EQ(sink.Names(), std::vector<std::string>{"good_metric"});
  }
}

// Its queries run inside a read-only transaction that is rolled back; a
// node that knows none runs them all the same.
TEST_F(CustomCollectorScrapeTest, ItsQueriesRunInsideAReadOnlyTransaction) {
  const std::string file = R"(collector_name: app
metrics:
  - {metric_name: app_v, type: gauge, help: h, values: [v], query: SELECT v FROM t}
  - {metric_name: app_w, type: gauge, help: h, values: [w], query: SELECT w FROM u}
)";
  for (bool knows_transactions : {true, false}) {
    SCOPED_TRACE(knows_transactions ? "node with read-only transactions" : "node without");
    if (server_) {
      pool_->Close();
      server_->Stop();
    }
    simnode::Scenario s("exporter", "pw");
    s.AddExact("SELECT v FROM t", Result({"v"}, {{"1"}}));
    s.AddExact("SELECT w FROM u", Result({"w"}, {{"2"}}));
    if (knows_transactions) {
      s.AddExact("START TRANSACTION READ ONLY", simnode::Response::Ok());
      s.AddExact("ROLLBACK", simnode::Response::Ok());
    }
    StartNode(std::move(s));
    CollectingSink sink;
    ASSERT_TRUE(MustParse(file).Scrape(*pool_, sink).ok());
    std::vector<std::string> sent;
    for (const auto& st : server_->Statements()) {
      if (st.text.rfind("SET ", 0) != 0) sent.push_back(st.text);
    }
    std::vector<std::string> want = {"START TRANSACTION READ ONLY", "SELECT v FROM t", "SELECT w FROM u"};
    if (knows_transactions) want.push_back("ROLLBACK");
    EXPECT_EQ(sent, want);
    EXPECT_EQ(sink.Value("app_w"), 2);
  }
}

TEST_F(CustomCollectorScrapeTest, ItsTimeoutCutsItsQuery) {
  simnode::Scenario s("exporter", "pw");
  simnode::Response slow = Result({"v"}, {{"1"}});
  slow.delay_ms = 5000;
  s.AddExact("SELECT v FROM slow", slow);
  StartNode(std::move(s));
  CustomScraper scraper = MustParse(R"(collector_name: app
timeout: 300ms
metrics:
  - {metric_name: app_v, type: gauge, help: h, values: [v], query: SELECT v FROM slow}
)");
  const auto start = std::chrono::steady_clock::now();
  platform::Error err = Scrape(scraper);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(platform::IsDeadlineExceeded(err)) << err.message();  // wrapped, still a deadline
  EXPECT_TRUE(sink_.series().empty());
}

TEST(CustomCollectorRolesTest, RunsEverywhereUnlessRolesNarrowIt) {
  struct Case {
    const char* roles;  // "" for the default
    bool ma, ca, leaf, unknown;
  } cases[] = {
      {"", true, true, true, true},
      {"roles: [leaf]\n", false, false, true, false},
      {"roles: [ma, ca]\n", true, true, false, false},
      {"roles: [ma, ca, leaf]\n", true, true, true, true},
  };
  for (const Case& c : cases) {
    CustomScraper scraper = MustParse(std::string("collector_name: app\n") + c.roles +
                                      "metrics:\n  - {metric_name: m, type: gauge, help: h, values: [v], query: SELECT v}\n");
    EXPECT_EQ(scraper.RunOnRole(kRoleMasterAggregator), c.ma) << c.roles;
    EXPECT_EQ(scraper.RunOnRole(kRoleChildAggregator), c.ca) << c.roles;
    EXPECT_EQ(scraper.RunOnRole(kRoleLeaf), c.leaf) << c.roles;
    EXPECT_EQ(scraper.RunOnRole(kRoleUnknown), c.unknown) << c.roles;
  }
}

TEST(CustomCollectorFileTest, RefusalsNameTheFileTheLineAndTheKey) {
  const std::string metric = "  - metric_name: app_x\n    type: gauge\n    help: h\n    values: [v]\n";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"a write", "collector_name: app\nmetrics:\n" + metric + "    query: DELETE FROM app.q\n",
       "f.yml: line 7: metrics[0].query: refused: does not begin with SELECT, SHOW, WITH, DESCRIBE or EXPLAIN, "
       "but with \"DELETE\""},
      {"a write behind WITH", "collector_name: app\nmetrics:\n" + metric +
                                  "    query: WITH x AS (SELECT 1) UPDATE app.q SET a = 1\n",
       "f.yml: line 7: metrics[0].query: refused: holds UPDATE, which could change the node or lock its data"},
      {"two statements", "collector_name: app\nmetrics:\n" + metric + "    query: SELECT 1; DROP TABLE app.q\n",
       "f.yml: line 7: metrics[0].query: refused: holds more than one statement"},
      {"a named query that writes", "collector_name: app\nmetrics:\n" + metric +
                                        "    query_ref: q\nqueries:\n  - query_name: q\n    query: |\n      "
                                        "SELECT 1 INTO OUTFILE '/tmp/x'\n",
       "f.yml: line 10: queries[0].query: refused: holds INTO, which could change the node or lock its data"},
      {"an unknown key", "collector_name: app\nmetrics:\n" + metric + "    query: SELECT v\n    valeus: [w]\n",
       "f.yml: line 8: metrics[0].valeus: unknown key; known here: metric_name, type, help"},
      {"an unknown key at the top", "collector_name: app\nmin_intervall: 1m\nmetrics:\n" + metric + "    query: SELECT v\n",
       "f.yml: line 2: min_intervall: unknown key; known here: collector_name"},
      {"a bad metric name", "collector_name: app\nmetrics:\n  - metric_name: app-x\n    type: gauge\n    help: h\n"
                            "    values: [v]\n    query: SELECT v\n",
       "f.yml: line 3: metrics[0].metric_name: \"app-x\" is not a valid metric name"},
      {"one of the exporter's own names", "collector_name: app\nmetrics:\n  - metric_name: tarnix_up\n    type: gauge\n"
                                          "    help: h\n    values: [v]\n    query: SELECT v\n",
       "f.yml: line 3: metrics[0].metric_name: \"tarnix_up\" begins with tarnix_, which the exporter or Prometheus "
       "uses for its own metrics"},
      {"a name given twice in one file", "collector_name: app\nmetrics:\n" + metric + "    query: SELECT v\n" + metric +
                                             "    query: SELECT v\n",
       "f.yml: line 8: metrics[1] (app_x).metric_name: \"app_x\" is defined twice in this file (also at line 3)"},
      {"a bad label name", "collector_name: app\nmetrics:\n" + metric + "    key_labels: [__a]\n    query: SELECT v\n",
       "f.yml: line 3: metrics[0] (app_x).key_labels: \"__a\" is not a valid label name"},
      {"a bad collector name", "collector_name: my app\nmetrics:\n" + metric + "    query: SELECT v\n",
       "f.yml: line 1: collector_name: \"my app\" is not a valid collector name"},
      {"several values without value_label", "collector_name: app\nmetrics:\n  - metric_name: app_x\n    type: gauge\n"
                                             "    help: h\n    values: [a, b]\n    query: SELECT a, b\n",
       "f.yml: line 3: metrics[0] (app_x): several values need value_label"},
      {"query_ref to nothing", "collector_name: app\nmetrics:\n" + metric + "    query_ref: nope\n",
       "f.yml: line 7: metrics[0].query_ref: no query in queries is named \"nope\""},
      {"a type that is none", "collector_name: app\nmetrics:\n  - metric_name: app_x\n    type: histogram\n",
       "f.yml: line 4: metrics[0].type: \"histogram\" is no type; use gauge, counter or untyped"},
      {"a role that is none", "collector_name: app\nroles: [master]\nmetrics:\n" + metric + "    query: SELECT v\n",
       "f.yml: line 2: roles: \"master\" is no role; use ma, ca or leaf"},
      {"not YAML", "collector_name: [app\n", "f.yml: line 2: not valid YAML"},
  };
  for (const Case& c : cases) {
    auto def = ParseCollectorFile(c.file, "f.yml");
    ASSERT_FALSE(def.ok()) << c.name;
    EXPECT_EQ(def.error().message().substr(0, c.error.size()), c.error) << c.name << "\n" << def.error().message();
  }
}

TEST(CustomCollectorFileTest, TheShippedExamplesLoad) {
  auto loaded = LoadCustomCollectors({std::string(EXAMPLES_DIR) + "/custom/*.collector.yml"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> names;
  for (const CustomScraperPtr& c : *loaded) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"custom.pipeline_lag", "custom.table_sizes"}));
  EXPECT_EQ((*loaded)[1]->def().queries.size(), 1u) << "two metrics, one query";
}

// Written the way files of the generic SQL exporter are: comments between the
// keys, block lists, multi-line queries ending in ";", every key of its format.
TEST(CustomCollectorFileTest, AFileInTheGenericExportersShapeLoadsUnchanged) {
  auto def = ParseCollectorFile(R"(# Activity of the application's schema.
#
collector_name: app_activity

# Applies to this collector's queries only.
min_interval: 0s

metrics:
  - metric_name: app_sessions
    type: gauge
    help: 'Sessions per schema.'
    key_labels:
      # Populated from the `db` column.
      - db
    values: [sessions]
    no_prepared_statement: true
    query: |
      SELECT db, COUNT(*) AS sessions
      FROM information_schema.processlist
      GROUP BY db;
  - metric_name: app_io_stall_seconds_total
    type: counter
    help: 'IO stall per schema and operation.'
    key_labels:
      - db
    value_label: operation
    values:
      - read
      - write
    query_ref: io_stall
  - metric_name: app_io_stall_last
    type: untyped
    help: 'When the stall figures were last taken.'
    key_labels: [db]
    static_labels:
      source: stall_table
    static_value: 1
    timestamp_value: taken
    query_ref: io_stall

queries:
  # Read once for both metrics above.
  - query_name: io_stall
    no_prepared_statement: true
    query: |
      SELECT db, read, write, taken
      FROM app.io_stall;
)",
                                "app.collector.yml");
  ASSERT_TRUE(def.ok()) << def.error().message();
  EXPECT_EQ(def->collector_name, "app_activity");
  EXPECT_EQ(def->roles, kRoleMask);
  ASSERT_EQ(def->queries.size(), 2u);
  EXPECT_EQ(def->queries[1].sql, "SELECT db, read, write, taken\nFROM app.io_stall");
  ASSERT_EQ(def->metrics.size(), 3u);
  EXPECT_EQ(def->metrics[2].timestamp_value, "taken");
  EXPECT_EQ(def->metrics[2].type, platform::metrics::ValueType::kUntyped);

  auto bad = ParseCollectorFile(
      "collector_name: app\nmetrics:\n  - {metric_name: m, type: gauge, help: h, values: [v], query: SELECT v, "
      "no_prepared_statement: maybe}\n",
      "f.yml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "f.yml: line 3: metrics[0].no_prepared_statement: \"maybe\" is not true or false");
}

class CustomCollectorFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test_support::MakeTempDir("custom-collectors-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  static std::string File(const std::string& collector, const std::string& metric) {
    return "collector_name: " + collector + "\nmetrics:\n  - metric_name: " + metric +
           "\n    type: gauge\n    help: h\n    values: [v]\n    query: SELECT v\n";
  }
  std::vector<std::string> Names(const CustomCollectors& set) {
    std::vector<std::string> names;
    for (const ScraperPtr& s : set.Members()) names.push_back(s->Name());
    return names;
  }
  std::string dir_;
};

TEST_F(CustomCollectorFilesTest, NamesCollideAcrossFiles) {
  Write("a.collector.yml", File("app", "app_x"));
  Write("b.collector.yml", File("app", "app_y"));
  auto loaded = LoadCustomCollectors({dir_ + "/*.collector.yml"});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), dir_ + "/b.collector.yml: line 1: collector_name: \"app\" is also the collector of " +
                                          dir_ + "/a.collector.yml (line 1)");
  Write("b.collector.yml", File("other", "app_x"));
  loaded = LoadCustomCollectors({dir_ + "/*.collector.yml"});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), dir_ + "/b.collector.yml: line 3: metric_name: \"app_x\" is also defined in " +
                                          dir_ + "/a.collector.yml (line 3)");
}

TEST_F(CustomCollectorFilesTest, ReadAgainAfterAnEditKeepingTheLastGoodSetAfterABrokenOne) {
  Write("a.collector.yml", File("app", "app_x"));
  auto set = CustomCollectors::Open({dir_ + "/*.collector.yml"}, nullptr);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(Names(**set), std::vector<std::string>{"custom.app"});

  Write("b.collector.yml", File("more", "more_x"));
  EXPECT_EQ(Names(**set), (std::vector<std::string>{"custom.app", "custom.more"}));

  Write("b.collector.yml", "collector_name: more\nmetrics: [");
  EXPECT_EQ(Names(**set), (std::vector<std::string>{"custom.app", "custom.more"}));

  Write("b.collector.yml", File("renamed", "more_x"));
  EXPECT_EQ(Names(**set), (std::vector<std::string>{"custom.app", "custom.renamed"}));
  std::remove((dir_ + "/a.collector.yml").c_str());
  EXPECT_EQ(Names(**set), std::vector<std::string>{"custom.renamed"});
}

}  // namespace
}  // namespace tarnix::collector::testing
