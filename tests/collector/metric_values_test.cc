// The record-driven status and variable scrapers: the value pattern, name
// cleaning, the five statements and the row-by-row skipping rules.
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "scrape_fixture.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector::testing {
namespace {

using simnode::Response;
using simnode::Scenario;

// Every text built from up to five of these pieces (deltas come whole) is
// judged alike by the hand-written matcher and by the pattern it stands for,
// and both take the same number from it.
TEST(SloppyNumberTest, AgreesWithThePattern) {
  const RE2 pattern(kSloppyNumberRe);
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  const std::vector<std::string> pieces = {"-", "+", "1", "23", ".", " ms", " MB", " (+23)",
                                           " (-4.5)", " (+4)", " (4.5)", " ", "x", "\n"};
  size_t checked = 0;
  std::function<void(const std::string&, int)> walk = [&](const std::string& text, int depth) {
    std::string number;
    const bool want = RE2::FullMatch(text, pattern, &number);
    SloppyNumber got = ParseSloppyNumber(text);
    ASSERT_EQ(got.matched, want) << '"' << text << '"';
    if (want) {
      EXPECT_EQ(got.value, std::strtod(number.c_str(), nullptr)) << text;
    }
    ++checked;
    if (depth == 5) return;
    for (const auto& p : pieces) walk(text + p, depth + 1);
  };
  walk("", 0);
  EXPECT_GT(checked, 500000u);
}

TEST(SloppyNumberTest, AcceptedFormsAndUnits) {
  struct Case {
    const char* text;
    bool matched;
    double value;
  };
  const Case cases[] = {
      {"12", true, 12},
      {"-3.5", true, -3.5},
      {"250 ms", true, 250},
      {"1024.5 MB", true, 1024.5},
      {"1024.5 (+12.5) MB", true, 1024.5},
      {"5120.75 (-3.25) MB", true, 5120.75},
      {"7 (+12) MB", true, 7},
      {"12.0 (+5) MB", false, 0},  // a delta needs two digits
      {"ON", false, 0},
      {"OFF", false, 0},
      {"", false, 0},
      {"+12", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"1e5", false, 0},
      {"12 GB", false, 0},
      {"1.", false, 0},
      {"12 ms\n", false, 0},
      {"12 MB", true, 12},
      {"-", false, 0},
      {"1.5.5", false, 0},
      {"3 (+123) MB", true, 3},
      {"3 (+.5) MB", false, 0},
      {"3 (+1.) MB", false, 0},
      {"3 (12) MB", false, 0},
      {"3 (+1.5)MB", false, 0},
      {"3 (+1.5) ms", false, 0},
  };
  for (const Case& c : cases) {
    SloppyNumber n = ParseSloppyNumber(c.text);
    EXPECT_EQ(n.matched, c.matched) << '"' << c.text << '"';
    EXPECT_TRUE(n.error.ok()) << c.text;
    if (c.matched) {
      EXPECT_EQ(n.value, c.value) << c.text;
    }
  }
}

TEST(SloppyNumberTest, OverflowIsTheImpossibleErrorWithEveryGroup) {
  const std::string huge = "1" + std::string(400, '0');
  SloppyNumber n = ParseSloppyNumber(huge);
  EXPECT_TRUE(n.matched);
  ASSERT_FALSE(n.error.ok());
  // The whole match, the number, then five groups that took part in nothing.
  EXPECT_EQ(n.error.message(), "theoretically impossible error parsing string \"[" + huge + " " +
                                   huge + "     ]\": parsing \"" + huge +
                                   "\": value out of range");
  // Far below the smallest double is zero, not an error.
  SloppyNumber tiny = ParseSloppyNumber("0." + std::string(400, '0') + "1");
  EXPECT_TRUE(tiny.matched);
  EXPECT_TRUE(tiny.error.ok());
  EXPECT_EQ(tiny.value, 0);
}

TEST(ParseFloat64Test, WholeTextOnly) {
  EXPECT_EQ(*ParseFloat64("1767225601.250000"), 1767225601.25);
  EXPECT_EQ(*ParseFloat64("-2"), -2);
  EXPECT_EQ(ParseFloat64("").error().message(), "parsing \"\": invalid syntax");
  EXPECT_FALSE(ParseFloat64(" 1").ok());
  EXPECT_FALSE(ParseFloat64("1 ").ok());
  EXPECT_FALSE(ParseFloat64("12abc").ok());
  EXPECT_EQ(ParseFloat64("1e999").error().message(), "parsing \"1e999\": value out of range");
}

// Plain decimals take a quicker road than strtod; both must give the same
// double, to the last bit, and the other forms still go to strtod.
TEST(ParseFloat64Test, SameDoubleAsStrtod) {
  for (const char* text :
       {"0", "-0", "007", "1000.5", "-1000.5", "0.1", "0.30000000000000004", "9007199254740993",
        "123456789012345678901234567890", "1.7976931348623157", "2.2250738585072014",
        "0.000000000000000000000000000001", "4.9406564584124654", "1e5", "1E-5", "+1", "0x10",
        "inf", "nan", "1.", ".5", "-", "--1", "1.2.3",
        // the edges of the one-division road: 2^53 and past it, 22 and 23 decimals
        "9007199254740992", "900719925474099.2", "9007199254740991.5", "0.0000000000000000000001",
        "0.00000000000000000000001", "00000000000000000000000000000012.5", "-0.0"}) {
    SCOPED_TRACE(text);
    char* end = nullptr;
    const double expected = std::strtod(text, &end);
    auto got = ParseFloat64(text);
    if (*end != '\0' || end == text) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(std::signbit(*got), std::signbit(expected));
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, expected);
    }
  }
  // Generated decimals of 1 to 20 digits with 0 to 24 of them after the dot,
  // on both sides of every bound of the quicker roads; a status value reads
  // them through its own one-pass road, which must agree.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 40000; ++i) {
    std::string text = i % 2 ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 20);
    const int decimals = static_cast<int>(rng() % 25);
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (decimals > 0) {
      text += '.';
      for (int d = 0; d < decimals; ++d) text += static_cast<char>('0' + rng() % 10);
    }
    auto got = ParseFloat64(text);
    ASSERT_TRUE(got.ok()) << text;
    ASSERT_EQ(*got, std::strtod(text.c_str(), nullptr)) << text;
    const SloppyNumber sloppy = ParseSloppyNumber(text);
    ASSERT_TRUE(sloppy.matched && sloppy.error.ok()) << text;
    ASSERT_EQ(sloppy.value, *got) << text;
    ASSERT_EQ(std::signbit(sloppy.value), std::signbit(*got)) << text;
  }
}

TEST(VariableDescCacheTest, SameDescAsUncachedAndBounded) {
  VariableDescCache cache("status", 2);
  auto first = cache.Get("Queued Queries (from global queue)");
  EXPECT_EQ(cache.Get("Queued Queries (from global queue)"), first);  // the same object
  auto uncached = NewVariableDesc("queued_queries_from_global_queue", "status",
                                  "Queued Queries (from global queue)", {}, {});
  EXPECT_EQ(first->DebugString(), uncached->DebugString());
  EXPECT_FALSE(cache.Get("bad-name")->error().ok());  // kept with its error
  // Past the bound a name still gets its Desc, made afresh each time.
  auto past = cache.Get("Threads");
  EXPECT_EQ(past->fq_name(), "tarnix_status_threads");
  EXPECT_NE(cache.Get("Threads"), past);
  EXPECT_EQ(cache.size(), 2u);
}

// Walks follow the last complete walk's order while the node keeps it and
// fall back to the map when it does not; each name always gets its own Desc.
TEST(VariableDescCacheTest, WalksAnswerEveryNameWhateverTheOrder) {
  VariableDescCache cache("status");
  const std::vector<std::pair<std::vector<std::string>, bool>> walks = {
      {{"A", "B", "C"}, true},        // first: nothing to follow
      {{"A", "B", "C"}, true},        // the same order
      {{"A", "X", "C", "B"}, true},   // a name in between
      {{"A", "X"}, false},            // cut short: not remembered
      {{"A", "X", "C", "B"}, true},   // follows the walk before the cut one
      {{"A", "X"}, true},             // fewer names
      {{"C", "B", "A"}, true},        // reversed
      {{}, true},
      {{"B"}, true},
  };
  for (const auto& [names, complete] : walks) {
    VariableDescCache::Walk walk(cache);
    for (const std::string& name : names) {
      auto desc = walk.Get(name);
      EXPECT_EQ(desc->help(), name);
      EXPECT_EQ(desc, cache.Get(name));  // the cached object, not a copy
    }
    walk.Finish(complete);
  }
  EXPECT_EQ(cache.size(), 4u);
}

// A process left alone gives back what a node with very many names left
// cached, and keeps a usual node's names.
TEST(VariableDescCacheTest, ReleaseIdleEmptiesOnlyLargeCaches) {
  VariableDescCache usual("status"), large("variable");
  auto kept = usual.Get("Threads");
  for (size_t i = 0; i <= VariableDescCache::kKeptEntries; ++i) {
    (void)large.Get("Name_" + std::to_string(i));
  }
  auto held = large.Get("Name_0");
  VariableDescCache::ReleaseIdle();
  EXPECT_EQ(usual.size(), 1u);
  EXPECT_EQ(usual.Get("Threads"), kept);
  EXPECT_EQ(large.size(), 0u);
  EXPECT_EQ(held->fq_name(), "tarnix_variable_name_0");  // still valid
}

TEST(CleanVarTest, LowerCaseBlanksAndParentheses) {
  EXPECT_EQ(CleanVar("Abc Def (Ghi)"), "abc_def_ghi");
  EXPECT_EQ(CleanVar("Total_server_memory"), "total_server_memory");
  EXPECT_EQ(CleanVar("Queued Queries (from global queue)"), "queued_queries_from_global_queue");
  EXPECT_EQ(CleanVar("a-b.c"), "a-b.c");  // nothing else is touched
}

TEST(NewVariableDescTest, NamesAndLabels) {
  auto d = NewVariableDesc("x", "status", "help me", {}, {});
  EXPECT_EQ(d->fq_name(), "tarnix_status_x");
  EXPECT_EQ(d->help(), "help me");
  EXPECT_EQ(NewVariableDesc("up", "", "h", {}, {})->fq_name(), "tarnix_up");
  EXPECT_FALSE(NewVariableDesc("", "status", "h", {}, {})->error().ok());
  EXPECT_FALSE(NewVariableDesc("bad-name", "status", "h", {}, {})->error().ok());
  auto labelled = NewVariableDesc("e", "event", "h", {}, {{"node", "a:1"}});
  EXPECT_TRUE(labelled->error().ok());
  EXPECT_EQ(labelled->const_labels().at("node"), "a:1");
}

class MetricQueryTest : public ScrapeTest {};

TEST_F(MetricQueryTest, EveryRecordSendsItsStatementByteForByte) {
  Scenario scenario;
  ASSERT_TRUE(scenario.AddPattern(".*", Response::ResultSet({Text("a"), Text("b")}, {})).ok());
  StartNode(std::move(scenario));
  for (const ScrapeMetricQuery& record : MetricQueryRecords()) {
    EXPECT_TRUE(Scrape(record).ok()) << record.id;
  }
  const std::vector<std::string> want = {
      "SELECT variable_name as _metric, variable_value as _value FROM information_schema.global_status WHERE variable_name like 'Successful%' or variable_name like 'Failed_%' or variable_name like 'Bytes_%' or variable_name like 'Execution_time%' or variable_name like 'Transaction_%time' or variable_name like 'Row_lock%' or variable_name like 'Connections%'",
      "SELECT variable_name as _metric, variable_value as _value FROM information_schema.global_status WHERE variable_name like 'Workload%' or variable_name like 'Columnstore%' or variable_name like 'Threads%' or variable_name like '%_queue' or variable_name = 'Total_server_memory'",
      "SHOW VARIABLES",
      "SHOW STATUS EXTENDED",
      "SHOW WORKLOAD MANAGEMENT STATUS",
  };
  EXPECT_EQ(Statements(), want);
  EXPECT_TRUE(sink_.series().empty());

  std::vector<std::string> subsystems;
  for (const ScrapeMetricQuery& record : MetricQueryRecords()) subsystems.push_back(record.subsystem);
  EXPECT_EQ(subsystems, (std::vector<std::string>{"counter", "gauge", "variable", "status",
                                                  "workload_management"}));
}

TEST_F(MetricQueryTest, RowsBecomeGaugesAndBadRowsAreSkipped) {
  const std::string huge = "1" + std::string(400, '0');
  Scenario scenario;
  scenario.AddExact("SHOW STATUS EXTENDED",
                    Response::ResultSet({Text("Variable_name"), Text("Value")},
                                        {
                                            {"Threads_running", "12"},
                                            {"Abc Def (Ghi)", "250 ms"},
                                            {"Buffer_manager_memory", "1024.5 (+12.5) MB"},
                                            {"Negative", "-3.5"},
                                            {"Null_value", std::nullopt},
                                            {"read_only", "ON"},
                                            {"Small_delta", "12.0 (+5) MB"},
                                            {"Huge", huge},
                                            {"Bad-Name", "5"},
                                            {"", "6"},
                                            {"Uptime", "86400"},
                                        }));
  StartNode(std::move(scenario));
  const ScrapeMetricQuery record("SHOW STATUS EXTENDED", "status", "show_status_extended", "h",
                                 kRoleMask);
  ::testing::internal::CaptureStderr();
  platform::Error err = Scrape(record);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(sink_.Names(), (std::vector<std::string>{
                               "tarnix_status_threads_running", "tarnix_status_abc_def_ghi",
                               "tarnix_status_buffer_manager_memory", "tarnix_status_negative",
                               "tarnix_status_uptime"}));
  EXPECT_EQ(sink_.Value("tarnix_status_threads_running"), 12);
  EXPECT_EQ(sink_.Value("tarnix_status_abc_def_ghi"), 250);
  EXPECT_EQ(sink_.Value("tarnix_status_buffer_manager_memory"), 1024.5);
  EXPECT_EQ(sink_.Value("tarnix_status_negative"), -3.5);
  for (const Series& s : sink_.series()) {
    EXPECT_EQ(s.type, platform::metrics::MetricType::kGauge);
    EXPECT_TRUE(s.labels.empty());
  }
  EXPECT_EQ(sink_.series()[1].help, "Abc Def (Ghi)");  // the name as the node gave it
  EXPECT_TRUE(sink_.failures().empty());

  // NULL: a warning; overflow: the error line; bad names: a warning naming
  // the variable; a value that is no number: nothing at all.
  EXPECT_NE(log.find("level=warn"), std::string::npos) << log;
  EXPECT_NE(log.find("theoretically impossible error parsing string"), std::string::npos) << log;
  EXPECT_NE(log.find("Bad-Name"), std::string::npos) << log;
  EXPECT_EQ(log.find("read_only"), std::string::npos) << log;
  EXPECT_EQ(log.find("Small_delta"), std::string::npos) << log;
}

TEST_F(MetricQueryTest, FailuresAndShortResults) {
  Scenario scenario;
  scenario.AddExact("SHOW VARIABLES",
                    Response::Error(1142, "42000", "SHOW command denied to user"));
  Response three_columns = Response::ResultSet({Text("a"), Text("b"), Text("c")}, {{"x", "1", "2"}});
  scenario.AddExact("SHOW STATUS EXTENDED", three_columns);
  Response cut = Response::ResultSet({Text("Variable_name"), Text("Value")},
                                     {{"One", "1"}, {"Two", "2"}, {"Three", "3"}});
  cut.error_after_rows = 2;
  cut.cut_short_error = {1317, "70100", "Query execution was interrupted"};
  scenario.AddExact("SHOW WORKLOAD MANAGEMENT STATUS", cut);
  StartNode(std::move(scenario));

  ::testing::internal::CaptureStderr();
  platform::Error denied = Scrape(ScrapeMetricQuery("SHOW VARIABLES", "variable", "v", "h", 7));
  platform::Error wide = Scrape(ScrapeMetricQuery("SHOW STATUS EXTENDED", "status", "s", "h", 7));
  platform::Error cut_short =
      Scrape(ScrapeMetricQuery("SHOW WORKLOAD MANAGEMENT STATUS", "workload_management", "w", "h", 6));
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.message().find("SHOW command denied to user"), std::string::npos);
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  EXPECT_TRUE(wide.ok()) << "a row of the wrong width is skipped, not fatal";
  EXPECT_NE(log.find("expected 2 columns, got 3"), std::string::npos) << log;
  ASSERT_FALSE(cut_short.ok()) << "a result cut short is the scraper's failure";
  EXPECT_NE(cut_short.message().find("Query execution was interrupted"), std::string::npos)
      << cut_short.message();
  EXPECT_EQ(sink_.Names(), (std::vector<std::string>{"tarnix_workload_management_one",
                                                     "tarnix_workload_management_two"}));
  EXPECT_EQ(pool_->OpenConnections(), 1) << "the connection is back in the pool";
}

}  // namespace
}  // namespace tarnix::collector::testing
