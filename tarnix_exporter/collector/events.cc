#include "tarnix_exporter/collector/events.h"

#include "platform/base/utf8.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

constexpr char kEventsQuery[] =
    "SELECT COUNT(*) as count, SEVERITY as severity, EVENT_TYPE as eventtype, "
    "IP_ADDR as ipaddr, PORT as port, TYPE as type "
    "FROM INFORMATION_SCHEMA.MV_EVENTS AS events "
    "INNER JOIN INFORMATION_SCHEMA.MV_NODES AS nodes ON events.ORIGIN_NODE_ID=nodes.ID "
    "GROUP BY EVENT_TYPE, ORIGIN_NODE_ID";

// Fills `event` from the current row by column name. As everywhere rows
// become records, a column that names no field fails the row.
platform::Error ReadEvent(const platform::sql::Rows& rows, Event* event) {
  const auto& columns = rows.Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    std::string* text = nullptr;
    int64_t* number = nullptr;
    if (name == "count") {
      number = &event->count;
    } else if (name == "severity") {
      text = &event->severity;
    } else if (name == "eventtype") {
      text = &event->event_type;
    } else if (name == "ipaddr") {
      text = &event->ip_address;
    } else if (name == "port") {
      number = &event->port;
    } else if (name == "type") {
      text = &event->node_type;
    } else {
      return platform::Error("missing destination name " + name + " in record");
    }
    if (text != nullptr) {
      auto v = rows.ReadText(i);
      if (!v.ok()) return v.error();
      *text = std::move(*v);
    } else {
      auto v = rows.ReadInt64(i);
      if (!v.ok()) return v.error();
      *number = *v;
    }
  }
  return platform::Error();
}

}  // namespace

platform::Error ScrapeEvents::Scrape(platform::sql::Pool& db,
                                     platform::metrics::MetricSink& ch) const {
  auto rows = db.Query(kEventsQuery);
  if (!rows.ok()) {
    LOG_ERROR(rows.error().message());
    return rows.error();
  }
  while (rows->Next()) {
    Event event;
    if (platform::Error e = ReadEvent(*rows, &event); !e.ok()) {
      LOG_WARN(e.message());
      continue;
    }
    std::string name = event.event_type + "_" + event.severity;
    std::string node = event.ip_address + ":" + std::to_string(event.port);
    // The node's texts become constant labels here, which a description
    // refuses unless UTF-8: mended as variable label values are.
    const bool mended = !platform::IsValidUtf8(node) || !platform::IsValidUtf8(event.node_type);
    if (mended) {
      node = platform::ToValidUtf8(node);
      event.node_type = platform::ToValidUtf8(event.node_type);
    }
    auto desc = NewVariableDesc(name, "event", "count of event", {},
                                {{"node", node}, {"nodetype", event.node_type}});
    if (!desc->error().ok()) {
      LOG_WARN("skipping event " + platform::Quote(name) + ": " + desc->error().message());
      continue;
    }
    auto series = platform::metrics::NewConstMetric(desc, platform::metrics::ValueType::kGauge,
                                                    static_cast<double>(event.count), {});
    if (series.ok()) series->mended_labels = mended;
    ch.Send(std::move(series));
  }
  // A result that ended on an error is this scraper's failure; the series
  // of the rows before the cut are already sent.
  if (platform::Error err = rows->Err(); !err.ok()) return err;
  return platform::Error();
}

}  // namespace tarnix::collector
