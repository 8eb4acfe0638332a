#include "tarnix_exporter/collector/info_schema_processlist.h"

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/base/strings.h"
#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

const std::set<std::string, std::less<>>& ThreadStateCounterMap() {
  static const std::set<std::string, std::less<>> kNames = {
      "after create",
      "altering table",
      "analyzing",
      "checking permissions",
      "checking table",
      "cleaning up",
      "closing tables",
      "copying to tmp table",
      "creating sort index",
      "creating table",
      "creating tmp table",
      "deleting",
      "executing",
      "end",
      "freeing items",
      "flushing tables",
      "fulltext initialization",
      "idle",
      "init",
      "killed",
      "waiting for lock",
      "logging slow query",
      "login",
      "manage keys",
      "opening tables",
      "optimizing",
      "preparing",
      "reading from net",
      "removing duplicates",
      "removing tmp table",
      "reopen tables",
      "repair by sorting",
      "repair done",
      "repair with keycache",
      "replication master",
      "rolling back",
      "searching rows for update",
      "sending data",
      "sorting for group",
      "sorting for order",
      "sorting index",
      "sorting result",
      "statistics",
      "updating",
      "waiting for tables",
      "waiting for table flush",
      "waiting on cond",
      "writing to net",
      "other",
  };
  return kNames;
}

const std::map<std::string, std::string, std::less<>>& ThreadStateMapping() {
  static const std::map<std::string, std::string, std::less<>> kMapping = {
      {"user sleep", "idle"},
      {"creating index", "altering table"},
      {"committing alter table to storage engine", "altering table"},
      {"discard or import tablespace", "altering table"},
      {"rename", "altering table"},
      {"setup", "altering table"},
      {"renaming result table", "altering table"},
      {"preparing for alter table", "altering table"},
      {"copying to group table", "copying to tmp table"},
      {"copy to tmp table", "copying to tmp table"},
      {"query end", "end"},
      {"update", "updating"},
      {"updating main table", "updating"},
      {"updating reference tables", "updating"},
      {"system lock", "waiting for lock"},
      {"user lock", "waiting for lock"},
      {"table lock", "waiting for lock"},
      {"deleting from main table", "deleting"},
      {"deleting from reference tables", "deleting"},
  };
  return kMapping;
}

const platform::metrics::DescPtr& ProcesslistCountDesc() {
  static const platform::metrics::DescPtr kDesc =
      NewVariableDesc("threads", "info_schema",
                      "The number of threads (connections) split by current state.",
                      {"db", "state"}, {});
  return kDesc;
}

const platform::metrics::DescPtr& ProcesslistTimeDesc() {
  static const platform::metrics::DescPtr kDesc = NewVariableDesc(
      "threads_seconds", "info_schema",
      "The number of seconds threads (connections) have used split by current state.",
      {"db", "state"}, {});
  return kDesc;
}

std::string Normalise(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c == '_' ? ' ' : platform::AsciiLower(c);
  return out;
}

// Per state, then per database. The sums are 64-bit: the rows are 32-bit,
// but many of them may add up beyond that.
using StateTable = std::map<std::string, std::map<std::string, uint64_t>>;

void SendTable(const StateTable& table, const platform::metrics::DescPtr& desc,
               platform::metrics::MetricSink& ch) {
  for (const auto& [state, per_db] : table) {
    for (const auto& [db, sum] : per_db) {
      ch.Send(platform::metrics::NewConstMetric(desc, platform::metrics::ValueType::kGauge,
                                                static_cast<double>(sum), {db, state}));
    }
  }
}

}  // namespace

std::string ProcesslistQuery(int64_t min_time) {
  return "SELECT COALESCE(command,''),COALESCE(state,''),COALESCE(db,''),count(*),sum(time) "
         "FROM information_schema.processlist WHERE ID != connection_id() AND TIME >= " +
         std::to_string(min_time) + " GROUP BY command,state,db";
}

std::string DeriveThreadState(std::string_view command, std::string_view state) {
  const std::string norm_cmd = Normalise(command);
  const std::string norm_state = Normalise(state);
  if (ThreadStateCounterMap().count(norm_state) > 0) return norm_state;
  const auto& mapping = ThreadStateMapping();
  if (auto it = mapping.find(norm_state); it != mapping.end()) return it->second;
  if (norm_state.find("waiting for") != std::string::npos &&
      norm_state.find("lock") != std::string::npos) {
    return "waiting for lock";
  }
  if (norm_cmd == "sleep" && norm_state.empty()) return "idle";
  if (norm_cmd == "query") return "executing";
  if (norm_cmd == "binlog dump") return "replication master";
  return "other";
}

platform::Error ScrapeProcesslist::Scrape(platform::sql::Pool& db,
                                          platform::metrics::MetricSink& ch) const {
  auto rows = db.Query(ProcesslistQuery(processlist_min_time));
  if (!rows.ok()) return rows.error();

  StateTable counts;
  StateTable seconds;
  while (rows->Next()) {
    if (rows->ColumnCount() != 5) {
      return platform::Error("expected 5 columns, got " + std::to_string(rows->ColumnCount()));
    }
    auto command = rows->ReadText(0);
    if (!command.ok()) return command.error();
    auto state = rows->ReadText(1);
    if (!state.ok()) return state.error();
    auto database = rows->ReadText(2);
    if (!database.ok()) return database.error();
    auto count = rows->ReadUint32(3);
    if (!count.ok()) return count.error();
    auto time = rows->ReadUint32(4);
    if (!time.ok()) return time.error();

    std::string reported = DeriveThreadState(*command, *state);
    counts[reported][*database] += *count;
    seconds[reported][*database] += *time;
  }
  // A result cut short is this scraper's failure; what was counted before
  // the cut is still sent.
  platform::Error ended = rows->Err();
  rows->Close();

  SendTable(counts, ProcesslistCountDesc(), ch);
  SendTable(seconds, ProcesslistTimeDesc(), ch);
  return ended;
}

}  // namespace tarnix::collector
