#include "tarnix_exporter/sampler/samplers.h"

#include "platform/log/log.h"
#include "platform/sql/mapper.h"
#include "tarnix_exporter/sampler/rows.h"

namespace tarnix::sampler {
namespace {

using platform::json::Field;
using platform::json::Kind;
using platform::json::Schema;

// Picks activities that finished within the last five minutes or whose run_count is above zero, so
// a row with run_count 0 that finished six minutes ago is left out. Each ifnull turns a NULL
// counter into 0, or a NULL database name into an empty text, before the mapper sees it.
constexpr char kActivitiesStatement[] =
    "SELECT activity_type, activity_name, ifnull(database_name,'') database_name, "
    "ifnull(cpu_time_ms,0) cpu_time_ms, ifnull(cpu_wait_time_ms,0) cpu_wait_time_ms, "
    "ifnull(elapsed_time_ms,0) elapsed_time_ms, ifnull(lock_time_ms,0) lock_time_ms, "
    "ifnull(network_time_ms,0) network_time_ms, ifnull(disk_time_ms,0) disk_time_ms, "
    "ifnull(disk_b,0) disk_b, ifnull(network_b,0) network_b, ifnull(memory_bs,0) memory_bs, "
    "ifnull(memory_major_faults,0) memory_major_faults, ifnull(run_count,0) run_count, "
    "ifnull(success_count,0) success_count, ifnull(failure_count,0) failure_count "
    "FROM information_schema.mv_activities_cumulative "
    "WHERE last_finished_timestamp > date_sub(now(), interval 5 minute) or run_count > 0";

// The node builds both JSON texts. The backslashes are the statement's own
// bytes: four, then eight, between the apostrophes of the inner replacement.
constexpr char kQueriesStatement[] =
    R"(SELECT JSON_SET_STRING('{}', 'activity_name', q.activity_name) keeys, )"
    R"(regexp_replace(regexp_replace( JSON_SET_STRING(JSON_SET_STRING('{}', 'query_text', q.query_text), )"
    R"('plan_warnings', q.plan_warnings), '\\\\', '\\\\\\\\', 'g'), "'", "", 'g') vals )"
    R"(FROM information_schema.mv_queries q, information_schema.mv_activities_cumulative a )"
    R"(WHERE a.activity_name = q.activity_name AND )"
    R"((a.last_finished_timestamp > date_sub(now(), interval 5 minute) or run_count > 0))";

// The first text of an entry must match a column name or alias of the statement, the second is the
// name in the JSON: database_name goes out as db_name.
constexpr Field kActKeys[] = {
    {"activity_type", "activity_type", Kind::kText, true},
    {"activity_name", "activity_name", Kind::kText, true},
    {"database_name", "db_name", Kind::kText, true},
};

// A new counter needs an entry here and a column of the same name in kActivitiesStatement, since
// columns are matched by name.
constexpr Field kActVals[] = {
    {"cpu_time_ms", "cpu_time_ms", Kind::kInt64, true},
    {"cpu_wait_time_ms", "cpu_wait_time_ms", Kind::kInt64, true},
    {"elapsed_time_ms", "elapsed_time_ms", Kind::kInt64, true},
    {"lock_time_ms", "lock_time_ms", Kind::kInt64, true},
    {"network_time_ms", "network_time_ms", Kind::kInt64, true},
    {"disk_time_ms", "disk_time_ms", Kind::kInt64, true},
    {"disk_b", "disk_b", Kind::kInt64, true},
    {"network_b", "network_b", Kind::kInt64, true},
    {"memory_bs", "memory_bs", Kind::kInt64, true},
    {"memory_major_faults", "memory_major_faults", Kind::kInt64, true},
    {"run_count", "run_count", Kind::kInt64, true},
    {"success_count", "success_count", Kind::kInt64, true},
    {"failure_count", "failure_count", Kind::kInt64, true},
};

// The JSON keys are never used: query texts are not encoded.
constexpr Field kQueryFields[] = {
    {"keeys", "keeys", Kind::kText, false},
    {"vals", "vals", Kind::kText, false},
};

constexpr Schema kActKeysSchema{kActKeys};
constexpr Schema kActValsSchema{kActVals};
constexpr Schema kQuerySchema{kQueryFields};

// The parentheses round the OR in kQueriesStatement must stay: AND binds tighter, so without them
// run_count > 0 alone would pair an activity with unrelated queries.
platform::Error SampleQueries(LineSink& sink, platform::sql::Pool& db) {
  auto rows = db.Query(kQueriesStatement);
  if (!rows.ok()) return rows.error();

  const platform::sql::Mapper mapper({&kQuerySchema}, rows->Columns());
  const platform::json::Values fresh = platform::json::NewValues(kQuerySchema);
  platform::json::Values record = fresh;
  while (rows->Next()) {
    // Starting from the blank record keeps texts of the previous row out of the log when Scan
    // stops partway.
    record = fresh;
    if (platform::Error err = mapper.Scan(*rows, &record); !err.ok()) {
      // The record as far as it was filled, then the error.
      LOG_INFO("query text {" + std::get<std::string>(record[0]) + " " +
               std::get<std::string>(record[1]) + "} " + err.message());
      LOG_WARN(err.message());
      continue;
    }
    if (platform::Error err =
            sink.WriteLine("query", std::get<std::string>(record[0]), std::get<std::string>(record[1]));
        !err.ok()) {
      rows->Close();
      return err;
    }
  }
  // The loop ends at the last row and at an error alike; Err tells a complete result from a cut
  // one.
  platform::Error ended = rows->Err();
  rows->Close();
  return ended;
}

}  // namespace

std::string ActivitySampler::Help() const {
  return "Sample the contents of MV_ACTIVITIES_CUMULATIVE (and optionally MV_QUERIES)";
}

std::string ActivitySampler::Name() const { return "activity"; }

platform::Error ActivitySampler::Sample(const SampleRequest&, LineSink& sink,
                                        platform::sql::Pool& db) const {
  const RowShape shape{"activity", {&kActKeysSchema, &kActValsSchema}, 0, 1};
  if (platform::Error err = SampleRows(sink, db, kActivitiesStatement, shape); !err.ok()) return err;
  if (!SampleQueries()) return {};
  return SampleQueries(sink, db);
}

}  // namespace tarnix::sampler
