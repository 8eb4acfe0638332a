/*
 * Sends cluster events newer than a given second, joined with the node they came from, so an event
 * whose origin node is not listed yields no row. Sample hands a fixed description of the statement
 * to SampleAfterMark, which chooses the bound, writes the lines and moves the event-time mark.
 */
#include "tarnix_exporter/sampler/samplers.h"

#include "tarnix_exporter/sampler/after_mark.h"
#include "tarnix_exporter/sampler/mark_store.h"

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
// Index of event_time within kEventKeys. It must follow any reordering there, and the field must
// stay kUint64, because SampleAfterMark reads it with std::get<uint64_t>, which throws on another
// type.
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

platform::Error EventsSampler::Sample(const SampleRequest& request, LineSink& sink,
                                      platform::sql::Pool& db) const {
  // Built at the first call and then shared; C++ makes that initialisation thread-safe. The -1
  // selects the fixed "{}" as the values object, leaving the second part read but unwritten.
  static const MarkedStatement kEvents{&EventTimeMark(),
                                       kEventsStatementPrefix,
                                       {"event", {&kEventKeysSchema, &kEventValsSchema}, 0, -1},
                                       kEventTimeField,
                                       "lastEventTime",
                                       "using lastTime ",
                                       "prev"};
  return SampleAfterMark(kEvents, request.last_event_ts, sink, db);
}

}  // namespace tarnix::sampler
