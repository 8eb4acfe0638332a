#include "tarnix_exporter/collector/heartbeat.h"

#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

const platform::metrics::DescPtr& HeartbeatStoredDesc() {
  static const platform::metrics::DescPtr kDesc =
      NewVariableDesc("stored_timestamp_seconds", "heartbeat",
                      "Timestamp stored in the heartbeat table.", {"server_id"}, {});
  return kDesc;
}

const platform::metrics::DescPtr& HeartbeatNowDesc() {
  static const platform::metrics::DescPtr kDesc =
      NewVariableDesc("now_timestamp_seconds", "heartbeat", "Timestamp of the current server.",
                      {"server_id"}, {});
  return kDesc;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string HeartbeatQuery(std::string_view database, std::string_view table) {
  return "SELECT UNIX_TIMESTAMP(ts), UNIX_TIMESTAMP(NOW(6)), server_id from " +
         QuoteIdentifier(database) + "." + QuoteIdentifier(table);
}

platform::Error ScrapeHeartbeat::Scrape(platform::sql::Pool& db,
                                        platform::metrics::MetricSink& ch) const {
  using platform::metrics::NewConstMetric;
  using platform::metrics::ValueType;
  auto rows = db.Query(HeartbeatQuery(collect_heartbeat_database, collect_heartbeat_table));
  if (!rows.ok()) return rows.error();
  if (rows->ColumnCount() != 3) {
    return platform::Error("expected 3 columns, got " + std::to_string(rows->ColumnCount()));
  }
  while (rows->Next()) {
    // A NULL time arrives as the empty text, which then fails to parse.
    std::string stored_text(rows->Raw(0).value_or(""));
    std::string now_text(rows->Raw(1).value_or(""));
    auto server_id = rows->ReadInt64(2);
    if (!server_id.ok()) return server_id.error();
    auto stored = ParseFloat64(stored_text);
    if (!stored.ok()) return stored.error();
    auto now = ParseFloat64(now_text);
    if (!now.ok()) return now.error();
    std::string label = std::to_string(*server_id);
    ch.Send(NewConstMetric(HeartbeatNowDesc(), ValueType::kGauge, *now, {label}));
    ch.Send(NewConstMetric(HeartbeatStoredDesc(), ValueType::kGauge, *stored, {label}));
  }
  // A result that ended on an error is this scraper's failure; the series
  // of the rows before the cut are already sent.
  if (platform::Error err = rows->Err(); !err.ok()) return err;
  return platform::Error();
}

}  // namespace tarnix::collector
