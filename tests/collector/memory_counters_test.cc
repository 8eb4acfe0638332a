// The memory-counters scraper: its one statement, the eight gauges, and the
// all-or-nothing handling of a row that does not read as numbers.
#include "scrape_fixture.h"
#include "tarnix_exporter/collector/memory_counters.h"

namespace tarnix::collector::testing {
namespace {

using simnode::Response;
using simnode::Scenario;

const std::vector<std::string> kColumns = {
    "avail_tarnix_mem_gb", "curr_alloc_mem_gb", "alloc_segment_mem_gb", "alloc_query_mem_gb",
    "alloc_background_mem_gb", "cached_mem_gb", "malloc_mem_gb", "max_mem_gb"};

// The statement written out from the list of server values, independently of
// how the scraper assembles it.
std::string ExpectedQuery() {
  const std::vector<std::string> status = {
      "Alloc_table_primary", "Alloc_large_variable", "Alloc_variable", "Alloc_deleted_version",
      "Alloc_internal_key_node", "Alloc_skiplist_tower", "Alloc_hash_buckets",
      "Alloc_query_execution", "Alloc_parametrizer", "Alloc_column_store",
      "Alloc_columnar_query_execution", "Alloc_json", "Alloc_spatial",
      "Alloc_query_execution_temp_table", "Alloc_pipelines", "Alloc_aggregator_query_execution",
      "Buffer_manager_cached_memory", "Alloc_none", "Alloc_segmented_list",
      "Alloc_stack_first_segmented_array", "Alloc_table_metadata_cache", "Alloc_code_generator",
      "Alloc_unit_images", "Alloc_unit_ifn_thunks", "Alloc_object_code_images",
      "Alloc_compiled_unit_sections", "Alloc_databases_list_entry", "Alloc_plan_cache",
      "Alloc_show_statement", "Alloc_warnings", "Alloc_replication_large",
      "Alloc_durability_large", "Alloc_replication", "Alloc_skynet_replication",
      "Alloc_sharding_tables", "Alloc_sharding_partitions", "Alloc_security", "Alloc_log_replay",
      "Alloc_mmap_memory", "Alloc_mmap_file", "Alloc_client_connection", "Alloc_protocol_packet",
      "Alloc_large_incremental", "Alloc_distributed_transaction", "Alloc_transaction",
      "Alloc_global_func", "Alloc_profile_stats", "Alloc_thread_stacks", "Malloc_active_memory"};
  std::vector<std::string> columns;
  for (int i = 1; i <= 5; ++i) columns.push_back("alloc_table_memory_gb_" + std::to_string(i));
  for (int i = 1; i <= 2; ++i) columns.push_back("alloc_index_memory_gb_" + std::to_string(i));
  for (int i = 1; i <= 9; ++i) columns.push_back("alloc_query_memory_gb_" + std::to_string(i));
  columns.push_back("cached_memory_gb");
  for (int i = 1; i <= 31; ++i) columns.push_back("alloc_background_memory_gb_" + std::to_string(i));
  columns.push_back("malloc_memory_gb");
  EXPECT_EQ(columns.size(), status.size());

  auto sum = [](const std::string& prefix, int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? " + " : "") + prefix + std::to_string(i);
    return s;
  };
  std::string q =
      "SELECT maximum_memory_gb - currently_allocated_memory_gb AS avail_tarnix_mem_gb, "
      "currently_allocated_memory_gb AS curr_alloc_mem_gb, " +
      sum("alloc_table_memory_gb_", 5) + " + " + sum("alloc_index_memory_gb_", 2) +
      " AS alloc_segment_mem_gb, " + sum("alloc_query_memory_gb_", 9) + " AS alloc_query_mem_gb, " +
      sum("alloc_background_memory_gb_", 31) +
      " AS alloc_background_mem_gb, cached_memory_gb AS cached_mem_gb, "
      "malloc_memory_gb AS malloc_mem_gb, maximum_memory_gb AS max_mem_gb FROM (SELECT "
      "(SELECT ROUND(variable_value / 1024, 2) FROM information_schema.global_variables WHERE "
      "variable_name = 'MAXIMUM_MEMORY') AS maximum_memory_gb, ";
  for (size_t i = 0; i < status.size(); ++i) {
    q += "(SELECT ROUND(variable_value / 1024, 2) FROM information_schema.global_status WHERE "
         "variable_name = '" + status[i] + "') AS " + columns[i] + ", ";
  }
  q += "ROUND(global_status.variable_value / 1024, 2) AS currently_allocated_memory_gb FROM "
       "information_schema.global_status WHERE global_status.variable_name = "
       "'Total_server_memory') a";
  return q;
}

std::vector<simnode::Column> DoubleColumns() {
  std::vector<simnode::Column> cols;
  for (const auto& c : kColumns) cols.push_back({c, simnode::ColumnType::kDouble});
  return cols;
}

class MemoryCountersTest : public ScrapeTest {};

TEST_F(MemoryCountersTest, EightGaugesInOrderFromTheOneStatement) {
  Scenario scenario;
  scenario.AddExact(ExpectedQuery(),
                    Response::ResultSet(DoubleColumns(), {{"-1.5", "65.5", "6.25", "1.13", "3.05",
                                                           "2", "0.8", "64"},
                                                          {"0", "0", "0", "0", "0", "0", "0", "0"}}));
  StartNode(std::move(scenario));
  EXPECT_EQ(MemoryCountersQuery(), ExpectedQuery());
  ASSERT_TRUE(Scrape(ScrapeMemoryCounters()).ok());
  EXPECT_EQ(Statements(), std::vector<std::string>{ExpectedQuery()});

  std::vector<std::string> want_names;
  for (const auto& c : kColumns) want_names.push_back("tarnix_memory_counters_" + c);
  EXPECT_EQ(sink_.Names(), want_names);  // the first row only, in column order
  const std::vector<double> want_values = {-1.5, 65.5, 6.25, 1.13, 3.05, 2, 0.8, 64};
  auto series = sink_.series();
  for (size_t i = 0; i < series.size(); ++i) {
    EXPECT_EQ(series[i].value, want_values[i]) << series[i].name;
    EXPECT_EQ(series[i].help, kColumns[i]);
    EXPECT_EQ(series[i].type, platform::metrics::MetricType::kGauge);
  }
}

TEST_F(MemoryCountersTest, MissingStatusValueFailsTheWholeScrape) {
  Scenario scenario;
  // Alloc_json missing on the node: its inner column and every sum holding it
  // are NULL.
  scenario.AddExact(ExpectedQuery(),
                    Response::ResultSet(DoubleColumns(), {{"51.5", "12.5", "6.25", std::nullopt,
                                                           "3.05", "2", "0.8", "64"}}));
  StartNode(std::move(scenario));
  ::testing::internal::CaptureStderr();
  platform::Error err = Scrape(ScrapeMemoryCounters());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("alloc_query_mem_gb"), std::string::npos) << err.message();
  EXPECT_NE(log.find("level=warn"), std::string::npos) << log;
  EXPECT_TRUE(sink_.series().empty());
}

TEST_F(MemoryCountersTest, NoRowIsNoErrorAndQueryFailureIs) {
  Scenario scenario;
  scenario.AddExact(ExpectedQuery(), std::vector<Response>{
                                         Response::ResultSet(DoubleColumns(), {}),
                                         Response::Error(1146, "42S02", "Unknown table"),
                                     });
  StartNode(std::move(scenario));
  EXPECT_TRUE(Scrape(ScrapeMemoryCounters()).ok());
  platform::Error err = Scrape(ScrapeMemoryCounters());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Unknown table"), std::string::npos);
  EXPECT_TRUE(sink_.series().empty());
}

TEST(MakeMetricTest, LowerCasedNameAndUnchangedHelp) {
  CollectingSink sink;
  MakeMetric(sink, "Avail_Mem_GB", "memory_counters", 2.5);
  ASSERT_EQ(sink.series().size(), 1u);
  EXPECT_EQ(sink.series()[0].name, "tarnix_memory_counters_avail_mem_gb");
  EXPECT_EQ(sink.series()[0].help, "Avail_Mem_GB");
  EXPECT_EQ(sink.series()[0].value, 2.5);
}

}  // namespace
}  // namespace tarnix::collector::testing
