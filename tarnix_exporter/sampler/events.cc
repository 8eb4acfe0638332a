#include "tarnix_exporter/sampler/events.h"

#include <algorithm>

#include "platform/log/log.h"

namespace tarnix::sampler {
namespace {

using platform::json::Field;
using platform::json::Kind;
using platform::json::Schema;

// The bound follows as a decimal integer.
constexpr char kEventsStatementPrefix[] =
    "SELECT origin_node_id, UNIX_TIMESTAMP(event_time) event_time, severity, event_type, details, "
    "ip_addr, port, type FROM information_schema.mv_events e, information_schema.mv_nodes n "
    "WHERE e.ORIGIN_NODE_ID = n.ID AND UNIX_TIMESTAMP(EVENT_TIME) > ";

constexpr Field kEventKeys[] = {
    {"origin_node_id", "origin_node_id", Kind::kUint64, false},
    {"event_time", "event_time", Kind::kUint64, false},
    {"severity", "severity", Kind::kText, false},
    {"event_type", "event_type", Kind::kText, false},
};
constexpr size_t kEventTimeField = 1;

// Read with the row, so each column must convert, but never written.
constexpr Field kEventVals[] = {
    {"details", "details", Kind::kText, false},
    {"ip_addr", "ip_addr", Kind::kText, false},
    {"port", "port", Kind::kUint64, false},
    {"type", "type", Kind::kText, false},
};

constexpr Schema kEventKeysSchema{kEventKeys};
constexpr Schema kEventValsSchema{kEventVals};

}  // namespace

std::string EventsSampler::Help() const { return "expose MV_EVENTS table"; }

std::string EventsSampler::Name() const { return "events"; }

platform::Error EventsSampler::Sample(platform::http::ResponseWriter& response,
                                      const platform::http::Request& request,
                                      platform::sql::Pool* connection) const {
  CallConnection conn(connection, DSN, response);
  if (conn.error()) return conn.error();
  return SampleEvents(response, request, conn.pool());
}

platform::Error EventsSampler::SampleEvents(platform::http::ResponseWriter& response,
                                            const platform::http::Request& request,
                                            platform::sql::Pool& db) const {
  const uint64_t mark = lastEventTime();
  uint64_t bound = mark;
  // A missing and an empty value are both absent.
  const std::string param = request.Query().Get("last_event_ts");
  if (!param.empty()) {
    auto parsed = parseMark(param);
    if (parsed.ok()) {
      bound = *parsed;
    } else {
      LOG_INFO("err " + parsed.error().message() + " lastEventTime " + std::to_string(mark));
    }
  }
  const std::string statement = kEventsStatementPrefix + std::to_string(bound);
  LOG_INFO("using lastTime " + std::to_string(bound) + " (prev " + std::to_string(mark) + ")");

  // The newest event second read by this call. It reaches the shared mark
  // only once the call's lines were all written, so events of a call whose
  // result or writing fails are offered again by the next call. For the same
  // reason "new lastEventTime" shows the mark as it will be after a
  // successful write. A row that fails to encode still counts: it was read.
  uint64_t newest = mark;
  RowHooks hooks;
  hooks.on_read = [&newest](const std::vector<platform::json::Values>& record) {
    newest = std::max(newest, std::get<uint64_t>(record[0][kEventTimeField]));
  };
  hooks.after_rows = [&newest] {
    LOG_INFO("new lastEventTime " + std::to_string(std::max(newest, lastEventTime())));
  };
  RowShape shape{"event", {&kEventKeysSchema, &kEventValsSchema}, 0, -1};
  if (platform::Error err = SampleRows(response, db, statement, shape, hooks)) return err;
  RaiseLastEventTime(newest);
  return {};
}

}  // namespace tarnix::sampler
