#include "tarnix_exporter/collector/info_schema_tables.h"

#include <string_view>
#include <vector>

#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

constexpr char kSchemaListQuery[] =
    "SELECT SCHEMA_NAME FROM information_schema.schemata "
    "WHERE SCHEMA_NAME NOT IN ('tarnix', 'cluster', 'information_schema', 'sharding')";

constexpr char kTableQueryPrefix[] =
    "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ifnull(ENGINE, 'NONE') as ENGINE, "
    "ifnull(VERSION, '0') as VERSION, ifnull(ROW_FORMAT, 'NONE') as ROW_FORMAT, "
    "ifnull(TABLE_ROWS, '0') as TABLE_ROWS, ifnull(DATA_LENGTH, '0') as DATA_LENGTH, "
    "ifnull(INDEX_LENGTH, '0') as INDEX_LENGTH, ifnull(DATA_FREE, '0') as DATA_FREE, "
    "ifnull(CREATE_OPTIONS, 'NONE') as CREATE_OPTIONS "
    "FROM information_schema.tables WHERE TABLE_SCHEMA = ";

const platform::metrics::DescPtr& InfoSchemaTablesVersionDesc() {
  static const platform::metrics::DescPtr kDesc =
      NewVariableDesc("table_version", "info_schema", "The version number of the table's .frm file",
                      {"schema", "table", "type", "engine", "row_format", "create_options"}, {});
  return kDesc;
}

const platform::metrics::DescPtr& InfoSchemaTablesRowsDesc() {
  static const platform::metrics::DescPtr kDesc = NewVariableDesc(
      "table_rows", "info_schema",
      "The estimated number of rows in the table from information_schema.tables",
      {"schema", "table"}, {});
  return kDesc;
}

const platform::metrics::DescPtr& InfoSchemaTablesSizeDesc() {
  static const platform::metrics::DescPtr kDesc = NewVariableDesc(
      "table_size", "info_schema",
      "The size of the table components from information_schema.tables",
      {"schema", "table", "component"}, {});
  return kDesc;
}

// The schema names of the schema-list query, read to the end. A row error
// (a NULL name) fails; a result cut short yields the names read so far.
platform::Result<std::vector<std::string>> ListSchemas(platform::sql::Pool& db) {
  auto rows = db.Query(kSchemaListQuery);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> names;
  while (rows->Next()) {
    auto name = rows->ReadText(0);
    if (!name.ok()) return name.error();
    names.push_back(std::move(*name));
  }
  // A list cut short would silently leave schemas out.
  if (platform::Error err = rows->Err(); !err.ok()) return err;
  return names;
}

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

platform::Error ScrapeSchema(platform::sql::Pool& db, const std::string& schema,
                             platform::metrics::MetricSink& ch) {
  using platform::metrics::NewConstMetric;
  using platform::metrics::ValueType;
  auto rows = db.Query(TableSchemaQuery(schema));
  if (!rows.ok()) return rows.error();
  if (rows->ColumnCount() != 11) {
    return platform::Error("expected 11 columns, got " + std::to_string(rows->ColumnCount()));
  }
  while (rows->Next()) {
    uint64_t number[11] = {};
    for (size_t i : {4, 6, 7, 8, 9}) {
      auto v = rows->ReadUint64(i);
      if (!v.ok()) return v.error();
      number[i] = *v;
    }
    // Columns 1, 2, 3, 4, 6 and 11 in the order the version labels take
    // them, viewed in the row: each series copies what it takes, once.
    const size_t text_columns[6] = {0, 1, 2, 3, 5, 10};
    std::string_view text[6];
    for (size_t k = 0; k < 6; ++k) {
      auto view = rows->ReadView(text_columns[k]);
      if (!view.ok()) return view.error();
      text[k] = *view;
    }
    const auto [schema, table, type, engine, row_format, create_options] = text;

    ch.Send(NewConstMetric(InfoSchemaTablesVersionDesc(), ValueType::kGauge,
                           static_cast<double>(number[4]),
                           {schema, table, type, engine, row_format, create_options}));
    ch.Send(NewConstMetric(InfoSchemaTablesRowsDesc(), ValueType::kGauge,
                           static_cast<double>(number[6]), {schema, table}));
    ch.Send(NewConstMetric(InfoSchemaTablesSizeDesc(), ValueType::kGauge,
                           static_cast<double>(number[7]), {schema, table, "data_length"}));
    ch.Send(NewConstMetric(InfoSchemaTablesSizeDesc(), ValueType::kGauge,
                           static_cast<double>(number[8]), {schema, table, "index_length"}));
    ch.Send(NewConstMetric(InfoSchemaTablesSizeDesc(), ValueType::kGauge,
                           static_cast<double>(number[9]), {schema, table, "data_free"}));
  }
  // A result that ended on an error is this scraper's failure; the series
  // of the rows before the cut are already sent.
  if (platform::Error err = rows->Err(); !err.ok()) return err;
  return platform::Error();
}

}  // namespace

std::string QuoteSqlString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string TableSchemaQuery(std::string_view schema) {
  return kTableQueryPrefix + QuoteSqlString(schema);
}

platform::Error ScrapeTableSchema::Scrape(platform::sql::Pool& db,
                                          platform::metrics::MetricSink& ch) const {
  std::vector<std::string> schemas;
  if (table_schema_databases == "*") {
    auto listed = ListSchemas(db);
    if (!listed.ok()) return listed.error();
    schemas = std::move(*listed);
  } else {
    schemas = SplitAtCommas(table_schema_databases);
  }
  for (const std::string& schema : schemas) {
    if (platform::Error e = ScrapeSchema(db, schema, ch); !e.ok()) return e;
  }
  return platform::Error();
}

}  // namespace tarnix::collector
