// The registry and the role gating of every scraper.
#include <gtest/gtest.h>

#include <map>

#include "platform/flags/flags.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {
namespace {

TEST(ScraperRegistryTest, ElevenScrapersInOrderWithHeartbeatOff) {
  auto registry = ScraperRegistry();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& [scraper, on] : registry) got.emplace_back(scraper->Name(), on);
  std::vector<std::pair<std::string, bool>> want = {
      {"heartbeat", false},
      {"info_schema.tables", true},
      {"info_schema.processlist", true},
      {"info_schema.tablestats", true},
      {"memory.counters", true},
      {"global_status_counting_vars", true},
      {"global_status_gauge_vars", true},
      {"show_variables", true},
      {"show_status_extended", true},
      {"show_workload_management_status", true},
      {"events", true},
  };
  EXPECT_EQ(got, want);

  std::map<std::string, std::string> help;
  for (const auto& [scraper, on] : registry) help[scraper->Name()] = scraper->Help();
  EXPECT_EQ(help["heartbeat"], "Collect from heartbeat");
  EXPECT_EQ(help["info_schema.tables"], "Collect metrics from information_schema.tables");
  EXPECT_EQ(help["info_schema.processlist"],
            "Collect current thread state counts from the information_schema.processlist");
  EXPECT_EQ(help["info_schema.tablestats"],
            "If running with userstat=1, set to true to collect table statistics");
  EXPECT_EQ(help["memory.counters"], "Memory aggregates from GLOBAL STATUS variables");
  EXPECT_EQ(help["global_status_counting_vars"],
            "Collect counting variables from INFORMATION_SCHEMA.GLOBAL_STATUS");
  EXPECT_EQ(help["global_status_gauge_vars"],
            "Collect gauging variables from INFORMATION_SCHEMA.GLOBAL_STATUS");
  EXPECT_EQ(help["show_variables"], "Collector from SHOW VARIABLES");
  EXPECT_EQ(help["show_status_extended"], "Collect from SHOW STATUS EXTENDED");
  EXPECT_EQ(help["show_workload_management_status"], "Collect from SHOW WORKLOAD MANAGEMENT STATUS");
  EXPECT_EQ(help["events"], "Collect from INFORMATION_SCHEMA.MV_EVENTS");
}

TEST(ScraperRegistryTest, RoleGating) {
  // Acceptance of the roles 0, leaf, child, master and of the set of all
  // three: the records test a set, the others compare for equality, so the
  // set holding the master role is not the master role to them.
  const std::map<std::string, std::string> want = {
      {"heartbeat", "00100"},
      {"info_schema.tables", "00010"},
      {"info_schema.processlist", "11111"},
      {"info_schema.tablestats", "00010"},
      {"memory.counters", "00010"},
      {"global_status_counting_vars", "01111"},
      {"global_status_gauge_vars", "01111"},
      {"show_variables", "01111"},
      {"show_status_extended", "01111"},
      {"show_workload_management_status", "00111"},
      {"events", "00010"},
  };
  for (const auto& [scraper, on] : ScraperRegistry()) {
    std::string got;
    for (Role role : {kRoleUnknown, kRoleLeaf, kRoleChildAggregator, kRoleMasterAggregator,
                      kRoleMask}) {
      got += scraper->RunOnRole(role) ? '1' : '0';
    }
    EXPECT_EQ(got, want.at(scraper->Name())) << scraper->Name();
  }
}

TEST(ScraperRegistryTest, FlagsDefinedWithDefaultsAndParsed) {
  platform::flags::FlagSet flags("tarnix_exporter");
  DefineFlags(flags);
  EXPECT_EQ(collect_heartbeat_database, "heartbeat");
  EXPECT_EQ(collect_heartbeat_table, "heartbeat");
  EXPECT_EQ(processlist_min_time, 0);
  EXPECT_EQ(table_schema_databases, "*");
  std::string usage = flags.Usage();
  size_t a = usage.find("--collect.heartbeat.database");
  size_t b = usage.find("--collect.heartbeat.table");
  size_t c = usage.find("--collect.info_schema.processlist.min_time");
  size_t d = usage.find("--collect.info_schema.tables.databases");
  ASSERT_NE(d, std::string::npos);
  EXPECT_TRUE(a < b && b < c && c < d) << usage;

  auto outcome = flags.Parse({"--collect.info_schema.processlist.min_time=10",
                              "--collect.info_schema.tables.databases", "app,billing",
                              "--collect.heartbeat.table=hb"});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(processlist_min_time, 10);
  EXPECT_EQ(table_schema_databases, "app,billing");
  EXPECT_EQ(collect_heartbeat_table, "hb");
  EXPECT_FALSE(flags.Parse({"--collect.info_schema.processlist.min_time=ten"}).ok());

  // Back to the defaults for the other tests of this binary (assigned as a
  // string: g++ 12 warns falsely of an overlap on the one-byte literal).
  processlist_min_time = 0;
  table_schema_databases = std::string("*");
  collect_heartbeat_table = "heartbeat";
}

}  // namespace
}  // namespace tarnix::collector
