#include "tarnix_exporter/collector/memory_counters.h"

#include <array>
#include <string_view>

#include "platform/base/strings.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

struct InnerColumn {
  std::string_view view;
  std::string_view variable;
  std::string_view column;
};

// In the order the inner table lists them; the current allocation, read from
// the row the inner table is built on, comes last and is not in this list.
constexpr std::array<InnerColumn, 50> kInnerColumns = {{
    {"global_variables", "MAXIMUM_MEMORY", "maximum_memory_gb"},
    {"global_status", "Alloc_table_primary", "alloc_table_memory_gb_1"},
    {"global_status", "Alloc_large_variable", "alloc_table_memory_gb_2"},
    {"global_status", "Alloc_variable", "alloc_table_memory_gb_3"},
    {"global_status", "Alloc_deleted_version", "alloc_table_memory_gb_4"},
    {"global_status", "Alloc_internal_key_node", "alloc_table_memory_gb_5"},
    {"global_status", "Alloc_skiplist_tower", "alloc_index_memory_gb_1"},
    {"global_status", "Alloc_hash_buckets", "alloc_index_memory_gb_2"},
    {"global_status", "Alloc_query_execution", "alloc_query_memory_gb_1"},
    {"global_status", "Alloc_parametrizer", "alloc_query_memory_gb_2"},
    {"global_status", "Alloc_column_store", "alloc_query_memory_gb_3"},
    {"global_status", "Alloc_columnar_query_execution", "alloc_query_memory_gb_4"},
    {"global_status", "Alloc_json", "alloc_query_memory_gb_5"},
    {"global_status", "Alloc_spatial", "alloc_query_memory_gb_6"},
    {"global_status", "Alloc_query_execution_temp_table", "alloc_query_memory_gb_7"},
    {"global_status", "Alloc_pipelines", "alloc_query_memory_gb_8"},
    {"global_status", "Alloc_aggregator_query_execution", "alloc_query_memory_gb_9"},
    {"global_status", "Buffer_manager_cached_memory", "cached_memory_gb"},
    {"global_status", "Alloc_none", "alloc_background_memory_gb_1"},
    {"global_status", "Alloc_segmented_list", "alloc_background_memory_gb_2"},
    {"global_status", "Alloc_stack_first_segmented_array", "alloc_background_memory_gb_3"},
    {"global_status", "Alloc_table_metadata_cache", "alloc_background_memory_gb_4"},
    {"global_status", "Alloc_code_generator", "alloc_background_memory_gb_5"},
    {"global_status", "Alloc_unit_images", "alloc_background_memory_gb_6"},
    {"global_status", "Alloc_unit_ifn_thunks", "alloc_background_memory_gb_7"},
    {"global_status", "Alloc_object_code_images", "alloc_background_memory_gb_8"},
    {"global_status", "Alloc_compiled_unit_sections", "alloc_background_memory_gb_9"},
    {"global_status", "Alloc_databases_list_entry", "alloc_background_memory_gb_10"},
    {"global_status", "Alloc_plan_cache", "alloc_background_memory_gb_11"},
    {"global_status", "Alloc_show_statement", "alloc_background_memory_gb_12"},
    {"global_status", "Alloc_warnings", "alloc_background_memory_gb_13"},
    {"global_status", "Alloc_replication_large", "alloc_background_memory_gb_14"},
    {"global_status", "Alloc_durability_large", "alloc_background_memory_gb_15"},
    {"global_status", "Alloc_replication", "alloc_background_memory_gb_16"},
    {"global_status", "Alloc_skynet_replication", "alloc_background_memory_gb_17"},
    {"global_status", "Alloc_sharding_tables", "alloc_background_memory_gb_18"},
    {"global_status", "Alloc_sharding_partitions", "alloc_background_memory_gb_19"},
    {"global_status", "Alloc_security", "alloc_background_memory_gb_20"},
    {"global_status", "Alloc_log_replay", "alloc_background_memory_gb_21"},
    {"global_status", "Alloc_mmap_memory", "alloc_background_memory_gb_22"},
    {"global_status", "Alloc_mmap_file", "alloc_background_memory_gb_23"},
    {"global_status", "Alloc_client_connection", "alloc_background_memory_gb_24"},
    {"global_status", "Alloc_protocol_packet", "alloc_background_memory_gb_25"},
    {"global_status", "Alloc_large_incremental", "alloc_background_memory_gb_26"},
    {"global_status", "Alloc_distributed_transaction", "alloc_background_memory_gb_27"},
    {"global_status", "Alloc_transaction", "alloc_background_memory_gb_28"},
    {"global_status", "Alloc_global_func", "alloc_background_memory_gb_29"},
    {"global_status", "Alloc_profile_stats", "alloc_background_memory_gb_30"},
    {"global_status", "Alloc_thread_stacks", "alloc_background_memory_gb_31"},
    {"global_status", "Malloc_active_memory", "malloc_memory_gb"},
}};

// The eight result columns, in the order of the row and of the gauges.
constexpr std::array<std::string_view, 8> kResultColumns = {
    "avail_tarnix_mem_gb",  "curr_alloc_mem_gb", "alloc_segment_mem_gb",
    "alloc_query_mem_gb",   "alloc_background_mem_gb", "cached_mem_gb",
    "malloc_mem_gb",        "max_mem_gb",
};

// "p_1 + p_2 + ... + p_n"
std::string SumOf(std::string_view prefix, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += " + ";
    out += prefix;
    out += std::to_string(i);
  }
  return out;
}

std::string BuildQuery() {
  std::string inner = "SELECT ";
  for (const InnerColumn& c : kInnerColumns) {
    inner += "(SELECT ROUND(variable_value / 1024, 2) FROM information_schema.";
    inner += c.view;
    inner += " WHERE variable_name = '";
    inner += c.variable;
    inner += "') AS ";
    inner += c.column;
    inner += ", ";
  }
  inner +=
      "ROUND(global_status.variable_value / 1024, 2) AS currently_allocated_memory_gb "
      "FROM information_schema.global_status "
      "WHERE global_status.variable_name = 'Total_server_memory'";

  std::string q = "SELECT ";
  q += "maximum_memory_gb - currently_allocated_memory_gb AS avail_tarnix_mem_gb, ";
  q += "currently_allocated_memory_gb AS curr_alloc_mem_gb, ";
  q += SumOf("alloc_table_memory_gb_", 5) + " + " + SumOf("alloc_index_memory_gb_", 2) +
       " AS alloc_segment_mem_gb, ";
  q += SumOf("alloc_query_memory_gb_", 9) + " AS alloc_query_mem_gb, ";
  q += SumOf("alloc_background_memory_gb_", 31) + " AS alloc_background_mem_gb, ";
  q += "cached_memory_gb AS cached_mem_gb, ";
  q += "malloc_memory_gb AS malloc_mem_gb, ";
  q += "maximum_memory_gb AS max_mem_gb ";
  q += "FROM (" + inner + ") a";
  return q;
}

}  // namespace

const std::string& MemoryCountersQuery() {
  static const std::string kQuery = BuildQuery();
  return kQuery;
}

void MakeMetric(platform::metrics::MetricSink& ch, const std::string& name,
                const std::string& subsystem, double value) {
  auto desc = NewVariableDesc(platform::AsciiLower(name), subsystem, name, {}, {});
  ch.Send(platform::metrics::NewConstMetric(desc, platform::metrics::ValueType::kGauge, value, {}));
}

platform::Error ScrapeMemoryCounters::Scrape(platform::sql::Pool& db,
                                             platform::metrics::MetricSink& ch) const {
  auto rows = db.Query(MemoryCountersQuery());
  if (!rows.ok()) {
    LOG_ERROR(rows.error().message());
    return rows.error();
  }
  if (!rows->Next()) return rows->Err();  // no row is no series; a cut is a failure

  std::array<double, kResultColumns.size()> values{};
  platform::Error read_error;
  if (rows->ColumnCount() != kResultColumns.size()) {
    read_error = platform::Error("expected " + std::to_string(kResultColumns.size()) +
                                 " columns, got " + std::to_string(rows->ColumnCount()));
  }
  for (size_t i = 0; read_error.ok() && i < kResultColumns.size(); ++i) {
    auto v = rows->ReadDouble(i);
    if (!v.ok()) {
      read_error = v.error();
    } else {
      values[i] = *v;
    }
  }
  // Later rows are not wanted; give the connection back before sending.
  rows->Close();
  if (!read_error.ok()) {
    LOG_WARN(read_error.message());
    return read_error;
  }
  for (size_t i = 0; i < kResultColumns.size(); ++i) {
    MakeMetric(ch, std::string(kResultColumns[i]), "memory_counters", values[i]);
  }
  return platform::Error();
}

}  // namespace tarnix::collector
