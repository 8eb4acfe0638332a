#include "big_scenario.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "tarnix_exporter/collector/info_schema_tables.h"
#include "tarnix_exporter/collector/memory_counters.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace bench {

namespace {

using Json = nlohmann::json;

Json Columns(std::initializer_list<std::pair<const char*, const char*>> cols) {
  Json out = Json::array();
  for (const auto& [name, type] : cols) out.push_back({{"name", name}, {"type", type}});
  return out;
}

// One row; written out so that nlohmann never reads a pair as an object.
template <class... T>
Json Row(T&&... values) {
  return Json::array({Json(std::forward<T>(values))...});
}

Json Rule(const std::string& exact, Json columns, Json rows) {
  return {{"exact", exact}, {"columns", std::move(columns)}, {"rows", std::move(rows)}};
}

Json NameValueRows(const std::string& prefix, int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back(Row(prefix + std::to_string(i), std::to_string(1000 + i * 7) + ".5"));
  }
  return rows;
}

}  // namespace

std::string BigScenarioJson(const BigScenarioSize& size, const std::string& user,
                            const std::string& password) {
  Json rules = Json::array();
  const Json kv = Columns({{"Variable_name", "VAR_STRING"}, {"Value", "VAR_STRING"}});
  rules.push_back(Rule("select IFNULL(@@master_aggregator, ''), @@port",
                       Columns({{"m", "VAR_STRING"}, {"p", "LONGLONG"}}), Json::array({Row("self", 3306)})));
  rules.push_back(Rule("select @@master_aggregator, @@port",
                       Columns({{"m", "VAR_STRING"}, {"p", "LONGLONG"}}), Json::array({Row("self", 3306)})));
  rules.push_back(Rule("show cluster id", Columns({{"Cluster Id", "LONGLONG"}}), Json::array({Row(1234567890)})));

  auto records = tarnix::collector::MetricQueryRecords();
  rules.push_back(Rule(records[0].query, kv, NameValueRows("Successful_reads_", 20)));
  rules.push_back(Rule(records[1].query, kv, NameValueRows("Threads_pool_", 10)));
  rules.push_back(Rule(records[2].query, kv, NameValueRows("variable_", 30)));
  rules.push_back(Rule(records[3].query, kv, NameValueRows("Status_value_", size.status_rows)));
  rules.push_back(Rule(records[4].query, kv, NameValueRows("Workload Stat ", 10)));

  rules.push_back({{"pattern", "SELECT COALESCE.*"},
                   {"columns", Columns({{"c", "VAR_STRING"}, {"s", "VAR_STRING"}, {"d", "VAR_STRING"},
                                        {"n", "LONGLONG"}, {"t", "LONGLONG"}})},
                   {"rows", Json::array({Row("Sleep", "", "app", 40, 1200), Row("Query", "executing", "app", 3, 2)})}});
  rules.push_back(Rule(tarnix::collector::MemoryCountersQuery(),
                       Columns({{"a", "DOUBLE"}, {"b", "DOUBLE"}, {"c", "DOUBLE"}, {"d", "DOUBLE"},
                                {"e", "DOUBLE"}, {"f", "DOUBLE"}, {"g", "DOUBLE"}, {"h", "DOUBLE"}}),
                       Json::array({Row(51.5, 12.5, 6.25, 1.13, 3.05, 2.0, 0.8, 64.0)})));

  const int per_schema = 1000;
  const int schemas = (size.tables + per_schema - 1) / per_schema;
  Json schema_rows = Json::array();
  for (int s = 0; s < schemas; ++s) schema_rows.push_back(Row("schema_" + std::to_string(s)));
  rules.push_back(Rule(
      "SELECT SCHEMA_NAME FROM information_schema.schemata WHERE SCHEMA_NAME NOT IN ('tarnix', "
      "'cluster', 'information_schema', 'sharding')",
      Columns({{"SCHEMA_NAME", "VAR_STRING"}}), schema_rows));
  const Json table_columns = Columns(
      {{"TABLE_SCHEMA", "VAR_STRING"}, {"TABLE_NAME", "VAR_STRING"}, {"TABLE_TYPE", "VAR_STRING"},
       {"ENGINE", "VAR_STRING"}, {"VERSION", "LONGLONG"}, {"ROW_FORMAT", "VAR_STRING"},
       {"TABLE_ROWS", "LONGLONG"}, {"DATA_LENGTH", "LONGLONG"}, {"INDEX_LENGTH", "LONGLONG"},
       {"DATA_FREE", "LONGLONG"}, {"CREATE_OPTIONS", "VAR_STRING"}});
  Json stat_rows = Json::array();
  for (int s = 0; s < schemas; ++s) {
    const std::string schema = "schema_" + std::to_string(s);
    Json rows = Json::array();
    for (int t = 0; t < per_schema && s * per_schema + t < size.tables; ++t) {
      const std::string table = "table_" + std::to_string(t);
      rows.push_back(Row(schema, table, "BASE TABLE", "Columnstore", 10, "Compressed", 1000 + t,
                         8192 * (t + 1), 4096 * (t + 1), 0, ""));
      stat_rows.push_back(Row(schema, table, "total", "Master", 1000 + t, 65536 + t, 16));
    }
    rules.push_back(Rule(tarnix::collector::TableSchemaQuery(schema), table_columns, rows));
  }
  if (!size.table_statistics) stat_rows = Json::array();
  rules.push_back(Rule(
      "SELECT DATABASE_NAME, TABLE_NAME, 'total' ORDINAL, PARTITION_TYPE, sum(ROWS) rows, "
      "sum(MEMORY_USE) memory_use, count(distinct ORDINAL) ordinals FROM "
      "information_schema.table_statistics group by 1, 2, 4 order by 1, 2, 4",
      Columns({{"DATABASE_NAME", "VAR_STRING"}, {"TABLE_NAME", "VAR_STRING"},
               {"ORDINAL", "VAR_STRING"}, {"PARTITION_TYPE", "VAR_STRING"}, {"rows", "LONGLONG"},
               {"memory_use", "LONGLONG"}, {"ordinals", "LONGLONG"}}),
      stat_rows));
  rules.push_back(Rule(
      "SELECT COUNT(*) as count, SEVERITY as severity, EVENT_TYPE as eventtype, IP_ADDR as ipaddr, "
      "PORT as port, TYPE as type FROM INFORMATION_SCHEMA.MV_EVENTS AS events INNER JOIN "
      "INFORMATION_SCHEMA.MV_NODES AS nodes ON events.ORIGIN_NODE_ID=nodes.ID GROUP BY "
      "EVENT_TYPE, ORIGIN_NODE_ID",
      Columns({{"count", "LONGLONG"}, {"severity", "VAR_STRING"}, {"eventtype", "VAR_STRING"},
               {"ipaddr", "VAR_STRING"}, {"port", "LONGLONG"}, {"type", "VAR_STRING"}}),
      Json::array({Row(3, "NOTICE", "NODE_ONLINE", "127.0.0.11", 3306, "LEAF")})));

  Json root = {{"comment", "A large master aggregator for benchmarks."},
               {"user", user},
               {"password", password},
               {"statements", rules}};
  return root.dump();
}

}  // namespace bench
