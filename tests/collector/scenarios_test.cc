// The scenario files that the integration tests and the demo serve: every
// scraper that runs on the scenario's role must find its statement there and
// turn the rows into series that gather without a single error.
#include <set>

#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"
#include "scrape_fixture.h"
#include "tarnix_exporter/collector/custom_collector.h"

namespace tarnix::collector::testing {
namespace {

// Runs every registry scraper that accepts the role into one sink, the way
// one metrics request does, and gathers them through a registry.
class AllScrapers : public platform::metrics::Collector {
 public:
  AllScrapers(platform::sql::Pool* pool, Role role) : pool_(pool), role_(role) {}
  void Describe(platform::metrics::DescSink&) override {}
  void Collect(platform::metrics::MetricSink& sink) override {
    for (const auto& [scraper, on] : ScraperRegistry()) {
      if (!scraper->RunOnRole(role_)) continue;
      ran.insert(scraper->Name());
      if (platform::Error e = scraper->Scrape(*pool_, sink); !e.ok()) failed[scraper->Name()] = e.message();
    }
  }
  std::set<std::string> ran;
  std::map<std::string, std::string> failed;

 private:
  platform::sql::Pool* pool_;
  Role role_;
};

struct ScenarioCase {
  const char* file;
  Role role;
  size_t scrapers;  // how many registry scrapers accept the role
};

// The file's folder and name: the full path differs from checkout to checkout.
void PrintTo(const ScenarioCase& c, std::ostream* os) {
  const std::string_view file = c.file;
  const size_t slash = file.rfind('/', file.rfind('/') - 1);
  *os << file.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

class ScenarioFileTest : public ScrapeTest, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(ScenarioFileTest, EveryScraperOfTheRoleSucceedsAndGathersCleanly) {
  const ScenarioCase& c = GetParam();
  auto scenario = simnode::Scenario::LoadFile(c.file);
  ASSERT_TRUE(scenario.ok()) << scenario.error().message();
  StartNode(std::move(*scenario));

  auto collector = std::make_shared<AllScrapers>(pool_.get(), c.role);
  platform::metrics::Registry registry;
  ASSERT_TRUE(registry.Register(collector).ok());
  platform::metrics::GatherResult gathered = registry.Gather();
  EXPECT_TRUE(gathered.ok()) << gathered.error().message();
  EXPECT_EQ(collector->ran.size(), c.scrapers);
  EXPECT_TRUE(collector->failed.empty())
      << collector->failed.begin()->first << ": " << collector->failed.begin()->second;

  // Every scraper that ran contributed at least one family.
  std::string text;
  for (const auto& family : gathered.families) {
    ASSERT_TRUE(platform::metrics::EncodeText(family, &text).ok());
  }
  for (const char* prefix : {"tarnix_counter_", "tarnix_gauge_", "tarnix_variable_", "tarnix_status_",
                             "tarnix_info_schema_threads"}) {
    EXPECT_NE(text.find(prefix), std::string::npos) << prefix;
  }
  // The node's role and port as the exporter reads them.
  auto rows = pool_->Query("select IFNULL(@@master_aggregator, ''), @@port");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  std::string master = *rows->ReadText(0);
  Role role = master == "self" ? kRoleMasterAggregator
              : master.empty() ? kRoleLeaf
                               : kRoleChildAggregator;
  EXPECT_EQ(role, c.role);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScenarioFileTest,
    ::testing::Values(
        // master: everything but the heartbeat
        ScenarioCase{SCENARIO_DIR "/master.json", kRoleMasterAggregator, 10},
        ScenarioCase{EXAMPLES_DIR "/master.json", kRoleMasterAggregator, 10},
        // child: the five records, the process list and the heartbeat
        ScenarioCase{SCENARIO_DIR "/child.json", kRoleChildAggregator, 7},
        // leaf: four records and the process list
        ScenarioCase{SCENARIO_DIR "/leaf.json", kRoleLeaf, 5}),
    [](const auto& info) {
      std::string file = info.param.file;
      std::string name = file.substr(file.rfind('/') + 1);
      name = name.substr(0, name.find('.'));
      return (file.find("examples") != std::string::npos ? "example_" : "") + name;
    });

// The README's worked example runs the shipped collectors against the demo's
// master aggregator: every query of theirs must find its answer there.
TEST_F(ScrapeTest, TheShippedCollectorsRunOnTheDemoMaster) {
  auto scenario = simnode::Scenario::LoadFile(EXAMPLES_DIR "/master.json");
  ASSERT_TRUE(scenario.ok()) << scenario.error().message();
  StartNode(std::move(*scenario));
  auto loaded = LoadCustomCollectors({EXAMPLES_DIR "/custom/*.collector.yml"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_FALSE(loaded->empty());

  for (const CustomScraperPtr& collector : *loaded) {
    EXPECT_TRUE(Scrape(*collector).ok()) << collector->Name();
  }
  EXPECT_EQ(sink_.Value("app_schema_tables", {{"schema", "shop"}}), 42);
  EXPECT_EQ(sink_.Value("app_schema_data_bytes", {{"component", "index"}, {"schema", "shop"}}), 134217728);
  EXPECT_EQ(sink_.Value("app_pipeline_offsets_behind",
                        {{"database_name", "analytics"}, {"pipeline_name", "page_views_kafka"}}),
            1200);
  EXPECT_EQ(sink_.Value("app_pipeline_last_batch_info", {{"batch_state", "Failed"},
                                                         {"database_name", "analytics"},
                                                         {"pipeline_name", "page_views_kafka"}}),
            1);
}

}  // namespace
}  // namespace tarnix::collector::testing
