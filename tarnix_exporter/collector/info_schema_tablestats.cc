#include "tarnix_exporter/collector/info_schema_tablestats.h"

#include <optional>
#include <string_view>

#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

constexpr char kTableStatQuery[] =
    "SELECT DATABASE_NAME, TABLE_NAME, 'total' ORDINAL, PARTITION_TYPE, sum(ROWS) rows, "
    "sum(MEMORY_USE) memory_use, count(distinct ORDINAL) ordinals "
    "FROM information_schema.table_statistics group by 1, 2, 4 order by 1, 2, 4";

const std::vector<std::string>& StatLabels() {
  static const std::vector<std::string> kLabels = {"schema", "table", "ordinal", "type"};
  return kLabels;
}

const platform::metrics::DescPtr& InfoSchemaTableStatsRowsDesc() {
  static const platform::metrics::DescPtr kDesc = NewVariableDesc(
      "table_statistics_rows", "info_schema", "The number of rows in the table.", StatLabels(), {});
  return kDesc;
}

const platform::metrics::DescPtr& InfoSchemaTableStatsMemoryUseDesc() {
  static const platform::metrics::DescPtr kDesc =
      NewVariableDesc("table_statistics_memory_use", "info_schema",
                      "The amount of memory used by the table.", StatLabels(), {});
  return kDesc;
}

const platform::metrics::DescPtr& InfoSchemaTableStatsOrdinalsDesc() {
  static const platform::metrics::DescPtr kDesc =
      NewVariableDesc("table_statistics_ordinals", "info_schema",
                      "The number of ordinals found for this DB.", StatLabels(), {});
  return kDesc;
}

}  // namespace

platform::Error ScrapeTableStat::Scrape(platform::sql::Pool& db,
                                        platform::metrics::MetricSink& ch) const {
  using platform::metrics::NewConstMetric;
  using platform::metrics::ValueType;
  auto rows = db.Query(kTableStatQuery);
  if (!rows.ok()) return rows.error();
  if (rows->ColumnCount() != 7) {
    return platform::Error("expected 7 columns, got " + std::to_string(rows->ColumnCount()));
  }
  // Text columns are viewed in the row: each series copies what it takes,
  // once.
  while (rows->Next()) {
    auto database = rows->ReadView(0);
    if (!database.ok()) return database.error();
    auto table = rows->ReadView(1);
    if (!table.ok()) return table.error();
    const std::string_view ordinal = rows->Raw(2).value_or("");  // NULL reads as empty
    auto partition_type = rows->ReadView(3);
    if (!partition_type.ok()) return partition_type.error();
    auto row_count = rows->ReadUint64(4);
    if (!row_count.ok()) return row_count.error();
    auto memory_use = rows->ReadUint64(5);
    if (!memory_use.ok()) return memory_use.error();
    auto ordinals = rows->ReadUint64(6);
    if (!ordinals.ok()) return ordinals.error();

    ch.Send(NewConstMetric(InfoSchemaTableStatsRowsDesc(), ValueType::kGauge,
                           static_cast<double>(*row_count), {*database, *table, ordinal, *partition_type}));
    ch.Send(NewConstMetric(InfoSchemaTableStatsMemoryUseDesc(), ValueType::kGauge,
                           static_cast<double>(*memory_use), {*database, *table, ordinal, *partition_type}));
    ch.Send(NewConstMetric(InfoSchemaTableStatsOrdinalsDesc(), ValueType::kGauge,
                           static_cast<double>(*ordinals), {*database, *table, ordinal, *partition_type}));
  }
  // A result that ended on an error is this scraper's failure; the series
  // of the rows before the cut are already sent.
  if (platform::Error err = rows->Err(); !err.ok()) return err;
  return platform::Error();
}

}  // namespace tarnix::collector
