// The samplers called directly: progress marks, row failures, failure
// answers and the connection choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/response.h"
#include "platform/log/log.h"
#include "tarnix_exporter/handlers/cluster_info.h"
#include "tarnix_exporter/handlers/samples.h"
#include "tarnix_exporter/handlers/sampling.h"
#include "tarnix_exporter/sampler/mark_store.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/sampler/samplers.h"
#include "tests/sampler/test_node.h"

namespace tarnix::sampler {
namespace {

using namespace std::chrono_literals;
using platform::http::RecordingResponseWriter;
using sampler_test::Lines;
using sampler_test::Node;
using sampler_test::RequestWithQuery;
using sampler_test::Result;

const std::vector<std::string> kEventColumns = {"origin_node_id", "event_time", "severity", "event_type",
                                                "details",        "ip_addr",    "port",     "type"};
const std::vector<std::string> kBatchColumns = {
    "database_name",         "pipeline_name",         "batch_id",
    "batch_state",           "batch_rows_written",    "batch_time",
    "batch_start_unix_ts",   "batch_partition_state", "batch_partition_parsed_rows",
    "batch_source_partition_id", "batch_earliest_offset", "batch_latest_offset",
    "batch_partition_time",  "batch_partition_extracted_bytes", "batch_partition_transformed_bytes",
    "host",                  "port",                  "partition"};

simnode::Row EventRow(uint64_t t) {
  return {"3", std::to_string(t), "NOTICE", "NODE_ONLINE", "up", "127.0.0.3", "3306", "LEAF"};
}
simnode::Row BatchRow(uint64_t id) {
  return {"shop", "p", std::to_string(id), "Succeeded", "10", "0.5", "1700000000", "Succeeded", "10",
          "0",    "1", "2",                "0.25",      "5",  "6",   "127.0.0.2",   "3307",      "0"};
}

// What the two mark-keeping samplers have in common, so that each behaviour
// is checked on both.
struct MarkSampler {
  const char* name;
  SamplerPtr sampler;
  std::string param;         // request parameter that overrides the bound
  std::string statement_re;  // matches the statement with any bound
  std::function<simnode::Response(const std::vector<uint64_t>&)> rows;
  std::function<uint64_t()> mark;
  std::string using_line;  // "<using_line><bound> (<prev_word> <mark>)"
  std::string prev_word;
  std::string mark_name;   // as in "new <mark_name> N" and "err ... <mark_name> N"
};

std::vector<MarkSampler> MarkSamplers() {
  return {
      {"events", std::make_shared<EventsSampler>(), "last_event_ts",
       R"(SELECT origin_node_id, .* AND UNIX_TIMESTAMP\(EVENT_TIME\) > \d+)",
       [](const std::vector<uint64_t>& ts) {
         std::vector<simnode::Row> rows;
         for (uint64_t t : ts) rows.push_back(EventRow(t));
         return Result(kEventColumns, rows);
       },
       [] { return LastEventTime(); }, "using lastTime ", "prev", "lastEventTime"},
      {"pipeline_batches", std::make_shared<PipelineSampler>(), "batch_id",
       R"(SELECT database_name, pipeline_name, .* AND batch_id > \d+)",
       [](const std::vector<uint64_t>& ids) {
         std::vector<simnode::Row> rows;
         for (uint64_t id : ids) rows.push_back(BatchRow(id));
         return Result(kBatchColumns, rows);
       },
       [] { return LastBatchId(); }, "using batch_id ", "last", "lastBatchId"},
  };
}

class SamplersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStateForTesting();
    SetSampleQueriesForTesting(false);
  }
  void TearDown() override { SetSampleQueriesForTesting(false); }
};

struct Call {
  platform::Error error;
  int status;
  std::string body;
  std::string log;
};

// As the samples handler runs a sampler: a pool of one connection whose calls
// end by `timeout` (0 = none) or once a write to `w` failed.
Call CallSampler(const Sampler& s, Node& node, const std::string& raw_query, size_t fail_writes_after = SIZE_MAX,
                 std::chrono::milliseconds timeout = 0ms) {
  RecordingResponseWriter w;
  auto pool = handlers::OpenSamplingPool(node.Dsn(), RequestWithQuery(raw_query), timeout, w);
  EXPECT_TRUE(pool.ok());
  const auto cancel = pool->cancel();
  if (fail_writes_after != SIZE_MAX) w.FailWritesAfter(fail_writes_after);
  testing::internal::CaptureStderr();
  Call c;
  c.error =
      handlers::ServeSampler(s, handlers::ParseSampleRequest(RequestWithQuery(raw_query)), **pool, w, cancel);
  c.log = testing::internal::GetCapturedStderr();
  c.status = w.Status();
  c.body = w.Body();
  return c;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True when the captured log holds a line whose message contains `message`
// (as the text format quotes it).
bool Logged(const std::string& log, const std::string& message) {
  std::string quoted = platform::Quote(message);
  return Contains(log, quoted.substr(1, quoted.size() - 2));
}

TEST_F(SamplersTest, MarkAcrossCallsWithAndWithoutParameters) {
  struct Step {
    std::string query;
    std::vector<uint64_t> rows;  // what the node answers
    uint64_t bound;              // expected in the statement
    size_t lines;
    uint64_t mark_after;
    std::string err_log;  // expected "err ..." text, or "" for none
  };
  const std::vector<Step> steps = {
      {"", {100, 200}, 0, 2, 200, ""},
      {"", {}, 200, 0, 200, ""},  // nothing new: no line, same mark
      {"P=0", {100, 200}, 0, 2, 200, ""},
      {"P=150", {300}, 150, 1, 300, ""},  // a parameter still raises the mark
      {"P=5", {}, 5, 0, 300, ""},         // ...and never lowers it
      {"P=-5", {}, 300, 0, 300, "err parsing \"-5\": invalid syntax M 300"},
      {"P=%2B7", {}, 300, 0, 300, "err parsing \"+7\": invalid syntax M 300"},
      {"P=abc", {}, 300, 0, 300, "err parsing \"abc\": invalid syntax M 300"},
      {"P=18446744073709551616", {}, 300, 0, 300,
       "err parsing \"18446744073709551616\": value out of range M 300"},
      {"P=", {}, 300, 0, 300, ""},  // empty counts as absent
      {"P=18446744073709551615", {}, 18446744073709551615u, 0, 300, ""},
  };
  for (const MarkSampler& ms : MarkSamplers()) {
    SCOPED_TRACE(ms.name);
    ResetStateForTesting();
    std::vector<simnode::Response> answers;
    for (const Step& st : steps) answers.push_back(ms.rows(st.rows));
    auto scenario = sampler_test::NewScenario();
    ASSERT_TRUE(scenario.AddPattern(ms.statement_re, answers).ok());
    Node node(std::move(scenario));

    for (const Step& st : steps) {
      std::string query = st.query;
      if (query.rfind("P=", 0) == 0) query = ms.param + query.substr(1);
      SCOPED_TRACE(query);
      const uint64_t before = ms.mark();
      Call c = CallSampler(*ms.sampler, node, query);
      ASSERT_TRUE(c.error.ok()) << c.error.message();
      EXPECT_EQ(c.status, 200);
      EXPECT_EQ(Lines(c.body).size(), st.lines);
      EXPECT_EQ(ms.mark(), st.mark_after);
      const std::string statement = node.Queries().back();
      EXPECT_TRUE(statement.size() > 3 &&
                  statement.substr(statement.rfind(" > ")) == " > " + std::to_string(st.bound))
          << statement;
      EXPECT_TRUE(Logged(c.log, ms.using_line + std::to_string(st.bound) + " (" + ms.prev_word + " " +
                                      std::to_string(before) + ")"))
          << c.log;
      EXPECT_TRUE(Logged(c.log, "new " + ms.mark_name + " " + std::to_string(st.mark_after))) << c.log;
      if (st.err_log.empty()) {
        EXPECT_FALSE(Contains(c.log, "err ")) << c.log;
      } else {
        std::string want = st.err_log;
        want.replace(want.find(" M "), 3, " " + ms.mark_name + " ");
        EXPECT_TRUE(Logged(c.log, want)) << c.log;
      }
    }
  }
}

// How a result can end before its last row: each leaves the lines of the
// rows that came before it, then the error line, and never moves the mark.
TEST_F(SamplersTest, CutResultKeepsItsLinesThenTheErrorAndKeepsTheMark) {
  struct Cut {
    const char* name;
    size_t rows_before;  // rows the node sends before the cut
    std::function<void(simnode::Response&)> cut;
    std::chrono::milliseconds timeout;
    std::string error_prefix;
  };
  const std::vector<Cut> cuts = {
      {"node error", 2,
       [](simnode::Response& r) {
         r.error_after_rows = 2;
         r.cut_short_error = simnode::ServerError{1317, "70100", "Query execution was interrupted"};
       },
       0ms, "Error 1317: Query execution was interrupted"},
      {"node error before any row", 0,
       [](simnode::Response& r) {
         r.error_after_rows = 0;
         r.cut_short_error = simnode::ServerError{1317, "70100", "Query execution was interrupted"};
       },
       0ms, "Error 1317: Query execution was interrupted"},
      {"connection dropped", 2, [](simnode::Response& r) { r.drop_after_rows = 2; }, 0ms, ""},
      {"deadline", 2, [](simnode::Response& r) { r.stall_after_rows = 2; }, 300ms, "deadline exceeded"},
  };
  for (const MarkSampler& ms : MarkSamplers()) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(ms.name) + ": " + cut.name);
      ResetStateForTesting();
      simnode::Response cut_short = ms.rows({500, 600, 700});
      cut.cut(cut_short);
      auto scenario = sampler_test::NewScenario();
      ASSERT_TRUE(scenario.AddPattern(ms.statement_re, {ms.rows({100}), cut_short, ms.rows({})}).ok());
      Node node(std::move(scenario));

      ASSERT_TRUE(CallSampler(*ms.sampler, node, "").error.ok());
      ASSERT_EQ(ms.mark(), 100u);

      Call c = CallSampler(*ms.sampler, node, "", SIZE_MAX, cut.timeout);
      ASSERT_FALSE(c.error.ok());
      EXPECT_EQ(c.error.message().rfind(cut.error_prefix, 0), 0u) << c.error.message();
      const std::vector<std::string> lines = Lines(c.body);
      ASSERT_EQ(lines.size(), cut.rows_before + 1) << c.body;
      for (size_t i = 0; i < cut.rows_before; ++i) {
        EXPECT_TRUE(Contains(lines[i], ":" + std::to_string(500 + 100 * i) + ",")) << lines[i];
      }
      EXPECT_EQ(lines.back(), c.error.message());
      // Once a line went out the status was fixed; before, the error is the answer.
      EXPECT_EQ(c.status, cut.rows_before > 0 ? 200 : 500);
      EXPECT_EQ(ms.mark(), 100u);

      // So the next call asks again from where the last complete call ended.
      ASSERT_TRUE(CallSampler(*ms.sampler, node, "").error.ok());
      EXPECT_TRUE(Contains(node.Queries().back(), " > 100")) << node.Queries().back();
    }
  }
}

// A reader that leaves stops the read from the node at once, even while the
// node is slow to send the rest: the call ends with the write's failure, not
// at the deadline, the statement is stopped on the node, and the mark stays.
TEST_F(SamplersTest, FailedWriteStopsTheReadAndKeepsTheMark) {
  for (const MarkSampler& ms : MarkSamplers()) {
    SCOPED_TRACE(ms.name);
    ResetStateForTesting();
    simnode::Response stalled = ms.rows({500, 600, 700});
    stalled.stall_after_rows = 3;  // then nothing until killed
    auto scenario = sampler_test::NewScenario();
    ASSERT_TRUE(scenario.AddPattern(ms.statement_re, {ms.rows({100}), stalled}).ok());
    Node node(std::move(scenario));
    ASSERT_TRUE(CallSampler(*ms.sampler, node, "").error.ok());

    // A line goes out in six writes: the first fails, or one halfway through
    // the second line.
    for (size_t fail_after : {0u, 8u}) {
      SCOPED_TRACE(fail_after);
      node.server().ClearLog();
      Call c = CallSampler(*ms.sampler, node, "", fail_after, 30s);
      EXPECT_EQ(c.error.message(), "write: broken pipe");
      EXPECT_EQ(Lines(c.body).size(), fail_after == 0 ? 0u : 2u) << c.body;
      EXPECT_EQ(ms.mark(), 100u);
      const std::vector<std::string> statements = node.Statements();
      EXPECT_TRUE(std::any_of(statements.begin(), statements.end(),
                              [](const std::string& st) { return st.rfind("KILL QUERY ", 0) == 0; }));
      EXPECT_TRUE(node.server().WaitForConnectionsOpenNow(0, 5s));
    }
  }
}

// Lines kept in memory, without HTTP; every line after the first `ok_lines`
// fails, as when the reader has gone away.
class MemoryLineSink : public LineSink {
 public:
  explicit MemoryLineSink(size_t ok_lines = SIZE_MAX) : ok_lines_(ok_lines) {}
  platform::Error WriteLine(std::string_view blob_type, std::string_view keys_json,
                            std::string_view values_json) override {
    if (lines.size() >= ok_lines_) return platform::Error("reader gone");
    lines.push_back(std::string(blob_type) + "|" + std::string(keys_json) + "|" + std::string(values_json));
    return {};
  }
  std::vector<std::string> lines;

 private:
  size_t ok_lines_;
};

TEST_F(SamplersTest, ThroughALineSinkAFailedLineKeepsTheMark) {
  for (const MarkSampler& ms : MarkSamplers()) {
    SCOPED_TRACE(ms.name);
    ResetStateForTesting();
    auto scenario = sampler_test::NewScenario();
    ASSERT_TRUE(scenario.AddPattern(ms.statement_re, {ms.rows({100, 200}), ms.rows({300, 400}), ms.rows({300, 400})})
                    .ok());
    Node node(std::move(scenario));
    auto pool = platform::sql::Pool::Open(node.Dsn());
    ASSERT_TRUE(pool.ok());
    const SampleRequest request;  // no override: the mark is the bound

    MemoryLineSink sink;
    ASSERT_TRUE(ms.sampler->Sample(request, sink, **pool).ok());
    EXPECT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(ms.mark(), 200u);

    // The second line fails: the error is the sink's, the first line stays,
    // and the mark does not move past what was delivered before.
    MemoryLineSink failing(1);
    platform::Error err = ms.sampler->Sample(request, failing, **pool);
    EXPECT_EQ(err.message(), "reader gone");
    EXPECT_EQ(failing.lines.size(), 1u);
    EXPECT_EQ(ms.mark(), 200u);

    // So the next call offers the same rows again.
    MemoryLineSink again;
    ASSERT_TRUE(ms.sampler->Sample(request, again, **pool).ok());
    EXPECT_TRUE(Contains(node.Queries().back(), " > 200")) << node.Queries().back();
    EXPECT_EQ(again.lines.size(), 2u);
    EXPECT_EQ(ms.mark(), 400u);
    (*pool)->Close();
  }
}

TEST_F(SamplersTest, UnreadableRowIsSkippedAndDoesNotMoveTheMark) {
  simnode::Row null_details = EventRow(900);
  null_details[4] = std::nullopt;
  simnode::Row too_many_rows = BatchRow(900);
  too_many_rows[4] = "2147483648";  // batch_rows_written is 32-bit
  simnode::Row infinite_time = BatchRow(950);
  infinite_time[5] = "inf";  // reads, but cannot be encoded

  auto scenario = sampler_test::NewScenario();
  ASSERT_TRUE(scenario.AddPattern(MarkSamplers()[0].statement_re,
                                   Result(kEventColumns, {EventRow(10), null_details, EventRow(20)})).ok());
  ASSERT_TRUE(scenario.AddPattern(MarkSamplers()[1].statement_re,
                                   Result(kBatchColumns, {BatchRow(10), too_many_rows, BatchRow(20)})).ok());
  Node node(std::move(scenario));

  Call events = CallSampler(EventsSampler(), node, "");
  ASSERT_TRUE(events.error.ok());
  EXPECT_EQ(Lines(events.body).size(), 2u);
  EXPECT_EQ(LastEventTime(), 20u);
  EXPECT_TRUE(Contains(events.log, "level=warn")) << events.log;

  Call batches = CallSampler(PipelineSampler(), node, "");
  ASSERT_TRUE(batches.error.ok());
  EXPECT_EQ(Lines(batches.body).size(), 2u);
  EXPECT_EQ(LastBatchId(), 20u);

  // A row that was read but fails to encode is skipped, yet it was read, so
  // it still counts for the mark.
  auto again = sampler_test::NewScenario();
  ASSERT_TRUE(again.AddPattern(MarkSamplers()[1].statement_re, Result(kBatchColumns, {infinite_time})).ok());
  node.server().SetScenario(std::move(again));
  Call inf = CallSampler(PipelineSampler(), node, "");
  ASSERT_TRUE(inf.error.ok());
  EXPECT_EQ(inf.body, "");
  EXPECT_EQ(LastBatchId(), 950u);
}

TEST_F(SamplersTest, ClusterIdMissingNodesNullAndUnreadableRows) {
  const std::vector<std::string> node_cols = {"ID", "IP_ADDR", "PORT", "TYPE", "STATE", "NUM_CPUS",
                                              "MAX_MEMORY_MB", "MAX_TABLE_MEMORY_MB", "MEMORY_USED_MB",
                                              "TABLE_MEMORY_USED_MB", "TOTAL_DATA_DISK_MB",
                                              "AVAILABLE_DATA_DISK_MB", "SYSTEM_MEMORY_MB"};
  const simnode::Row good = {"5", "127.0.0.5", "3306", "LEAF", "online", "4", "1", "2", "3", "4", "5", "6", "7"};
  simnode::Row null_state = good;
  null_state[4] = std::nullopt;
  const std::vector<std::string> db_cols = {"database_name", "num_partitions", "summary",   "online",
                                            "replicating",   "recovering",     "pending",   "transition",
                                            "unrecoverable", "offline",        "ref_db_state", "role"};
  const simnode::Row db_good = {"shop", "2", "online", "2", "0", "0", "0", "0", "0", "0", "online", "master"};
  simnode::Row db_big = db_good;
  db_big[3] = "2147483648";

  auto scenario = sampler_test::NewScenario();
  scenario.AddExact("SHOW CLUSTER ID", std::vector<simnode::Response>{
                                           Result({"Cluster_id"}, {}),
                                           Result({"Cluster_id"}, {{"abc"}}),
                                           Result({"Cluster_id"}, {}),
                                       });
  ASSERT_TRUE(scenario.AddPattern("SELECT ID, n.IP_ADDR, .*",
                                   std::vector<simnode::Response>{Result(node_cols, {null_state}),
                                                                  Result(node_cols, {null_state, good})}).ok());
  ASSERT_TRUE(scenario.AddPattern("select a.database_name, .*",
                                   std::vector<simnode::Response>{
                                       Result(db_cols, {db_big, db_good}), Result(db_cols, {}),
                                       simnode::Response::Error(1146, "42S02", "no status")}).ok());
  Node node(std::move(scenario));
  const std::string node_json =
      R"({"id":"5","ip_addr":"127.0.0.5","port":"3306","type":"LEAF","state":"online","num_cpus":4,)"
      R"("max_memory_mb":1,"max_table_memory_mb":2,"memory_used_mb":3,"table_memory_used_mb":4,)"
      R"("total_data_disk_mb":5,"available_data_disk_mb":6,"system_memory_mb":7})";

  // No id yet, no readable node, one readable status row.
  Call first = CallSampler(ClusterInfoSampler(), node, "");
  ASSERT_TRUE(first.error.ok());
  EXPECT_EQ(Lines(first.body),
            (std::vector<std::string>{
                "cluster\t{\"cluster_id\":\"\"}\t{\"nodes\":null}",
                "db_state\t{\"database_name\":\"shop\",\"role\":\"master\"}\t{\"num_partitions\":2,\"online\":2,"
                "\"offline\":0,\"replicating\":0,\"recovering\":0,\"pending\":0,\"transition\":0,"
                "\"unrecoverable\":0,\"ref_db_state\":\"online\",\"summary\":\"online\"}"}));
  EXPECT_TRUE(Logged(first.log, "could not retrieve cluster id")) << first.log;

  Call second = CallSampler(ClusterInfoSampler(), node, "");
  ASSERT_TRUE(second.error.ok());
  EXPECT_EQ(second.body, "cluster\t{\"cluster_id\":\"abc\"}\t{\"nodes\":[" + node_json + "]}\n");

  // The id is missing again: the last one read is used. The status part
  // fails after the cluster line, so the status stays 200.
  Call third = CallSampler(ClusterInfoSampler(), node, "");
  EXPECT_FALSE(third.error.ok());
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "cluster\t{\"cluster_id\":\"abc\"}\t{\"nodes\":[" + node_json +
                            "]}\nError 1146: no status\n");
  EXPECT_EQ(ClusterId(), "abc");
}

TEST_F(SamplersTest, ClusterIdOfTwoColumnsFailsBeforeTheNodes) {
  auto scenario = sampler_test::NewScenario();
  scenario.AddExact("SHOW CLUSTER ID", Result({"a", "b"}, {{"1", "2"}}));
  Node node(std::move(scenario));
  Call c = CallSampler(ClusterInfoSampler(), node, "");
  EXPECT_FALSE(c.error.ok());
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(node.Queries(), std::vector<std::string>{"SHOW CLUSTER ID"});
}

TEST_F(SamplersTest, ActivityAndQueryRowsThatCannotBeReadAreSkipped) {
  const std::vector<std::string> act_cols = {
      "activity_type", "activity_name", "database_name", "cpu_time_ms", "cpu_wait_time_ms", "elapsed_time_ms",
      "lock_time_ms",  "network_time_ms", "disk_time_ms", "disk_b", "network_b", "memory_bs",
      "memory_major_faults", "run_count", "success_count", "failure_count"};
  simnode::Row act = {"Query", "A", "", "1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
  simnode::Row null_type = act;
  null_type[0] = std::nullopt;
  auto scenario = sampler_test::NewScenario();
  ASSERT_TRUE(scenario.AddPattern("SELECT activity_type, .*", Result(act_cols, {act, null_type, act})).ok());
  ASSERT_TRUE(scenario.AddPattern(
      "SELECT JSON_SET_STRING.*",
      std::vector<simnode::Response>{
          Result({"keeys", "vals"}, {{"{\"activity_name\":\"A\"}", std::nullopt}, {"{}", "{\"q\":1}"}}),
          simnode::Response::Error(1064, "42000", "no regexp_replace here")}).ok());
  Node node(std::move(scenario));
  SetSampleQueriesForTesting(true);

  Call c = CallSampler(ActivitySampler(), node, "");
  ASSERT_TRUE(c.error.ok()) << c.error.message();
  EXPECT_EQ(Lines(c.body), (std::vector<std::string>{
                               "activity\t{\"activity_type\":\"Query\",\"activity_name\":\"A\"}\t{\"cpu_time_ms\":1}",
                               "activity\t{\"activity_type\":\"Query\",\"activity_name\":\"A\"}\t{\"cpu_time_ms\":1}",
                               "query\t{}\t{\"q\":1}"}));
  // The record as far as it was filled, then the error.
  EXPECT_TRUE(Logged(c.log, "query text {{\"activity_name\":\"A\"} } Scan error")) << c.log;

  // A failing query part follows the activity lines; the status stays.
  Call failing = CallSampler(ActivitySampler(), node, "");
  EXPECT_FALSE(failing.error.ok());
  EXPECT_EQ(failing.status, 200);
  EXPECT_EQ(Lines(failing.body).back(), "Error 1064: no regexp_replace here");
  EXPECT_EQ(Lines(failing.body).size(), 3u);
}

TEST_F(SamplersTest, WithoutAConnectionEachSamplerUsesItsOwnAndClosesIt) {
  auto scenario = sampler_test::NewScenario();
  ASSERT_TRUE(scenario.AddPattern(".*", Result({"x"}, {})).ok());
  Node node(std::move(scenario));
  for (const auto& [s, on] : SamplerRegistry()) {
    SCOPED_TRACE(s->Name());
    RecordingResponseWriter w;
    platform::Error err = handlers::ServeOnOwnConnection(*s, node.Dsn(), w, RequestWithQuery(""));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(node.server().WaitForConnectionsOpenNow(0, 5s));

    // A connection string that cannot be parsed is answered at once.
    RecordingResponseWriter bad;
    testing::internal::CaptureStderr();
    err = handlers::ServeOnOwnConnection(*s, "no-slash", bad, RequestWithQuery(""));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(bad.Status(), 500);
    EXPECT_EQ(bad.Body(), err.message() + "\n");
    EXPECT_TRUE(Logged(log, "Error opening connection to db: " + err.message())) << log;
  }
  EXPECT_GE(node.server().ConnectionsOpened(), 4u);
}

TEST(Sampler, RegistryNamesHelpAndRoles) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"activity", "Sample the contents of MV_ACTIVITIES_CUMULATIVE (and optionally MV_QUERIES)"},
      {"pipeline_batches", "expose PIPELINES_BATCHES table"},
      {"cluster_info", "expose MV_NODES and CLUSTER ID"},
      {"events", "expose MV_EVENTS table"},
  };
  auto registry = SamplerRegistry();
  ASSERT_EQ(registry.size(), expected.size());
  for (size_t i = 0; i < registry.size(); ++i) {
    const Sampler& s = *registry[i].first;
    SCOPED_TRACE(s.Name());
    EXPECT_EQ(s.Name(), expected[i].first);
    EXPECT_EQ(s.Help(), expected[i].second);
    EXPECT_TRUE(registry[i].second);
    for (int role = 0; role < 8; ++role) EXPECT_EQ(s.RunOnRole(static_cast<Role>(role)), role == 4) << role;
  }
}

TEST(Sampler, ResponseLineSinkWritesPiecesAndStopsAtTheFirstFailedWrite) {
  RecordingResponseWriter w;
  handlers::ResponseLineSink w_sink(w);
  EXPECT_TRUE(w_sink.WriteLine("a", "{}", "{\"x\":1}").ok());
  EXPECT_TRUE(w_sink.WriteLine("b", "{\"k\":\"v\"}", "{}").ok());
  EXPECT_FALSE(w_sink.failed());
  EXPECT_EQ(w.Body(), "a\t{}\t{\"x\":1}\nb\t{\"k\":\"v\"}\t{}\n");

  // The pieces before the failed write stay; the canceller fires at once.
  RecordingResponseWriter cut;
  cut.FailWritesAfter(8);
  auto cancel = std::make_shared<platform::sql::Canceller>();
  handlers::ResponseLineSink cut_sink(cut, cancel);
  EXPECT_TRUE(cut_sink.WriteLine("a", "{}", "{\"x\":1}").ok());
  EXPECT_FALSE(cancel->cancelled());
  EXPECT_FALSE(cut_sink.WriteLine("b", "{\"k\":\"v\"}", "{}").ok());
  EXPECT_TRUE(cut_sink.failed());
  EXPECT_TRUE(cancel->cancelled());
  EXPECT_EQ(cut.Body(), "a\t{}\t{\"x\":1}\nb\t");
}

TEST(Sampler, DefineFlagsRegistersSampleQueriesOff) {
  platform::flags::FlagSet flags("tarnix_exporter");
  DefineFlags(flags);
  EXPECT_FALSE(SampleQueries());
  ASSERT_TRUE(flags.Parse({"--sample.queries"}).ok());
  EXPECT_TRUE(SampleQueries());
  ASSERT_TRUE(flags.Parse({"--no-sample.queries"}).ok());
  EXPECT_FALSE(SampleQueries());
  EXPECT_TRUE(Contains(flags.Usage(), "include mv_queries with sample.activities"));
}

}  // namespace
}  // namespace tarnix::sampler
