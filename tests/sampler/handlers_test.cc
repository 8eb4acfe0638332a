// The samples, hosts, role-port and landing-page handlers against a simulated
// node, with every sampler in its realistic form.
#include "tarnix_exporter/handlers/samples.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/response.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/handlers/cluster_info.h"
#include "tarnix_exporter/handlers/landing_page.h"
#include "tarnix_exporter/handlers/role_port.h"
#include "tarnix_exporter/sampler/mark_store.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/sampler/samplers.h"
#include "tests/sampler/test_node.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using handlers::BuildLandingPage;
using handlers::NewClusterInfoHandler;
using handlers::NewLandingPageHandler;
using handlers::NewRolePortHandler;
using handlers::NewSamplesHandler;
using platform::http::RecordingResponseWriter;
using sampler_test::Lines;
using sampler_test::Node;
using sampler_test::RequestWithQuery;
using sampler_test::Result;

constexpr char kRoleQuery[] = "select @@master_aggregator, @@port";

// The statement texts as the node must receive them.
constexpr char kActivities[] =
    "SELECT activity_type, activity_name, ifnull(database_name,'') database_name, ifnull(cpu_time_ms,0) "
    "cpu_time_ms, ifnull(cpu_wait_time_ms,0) cpu_wait_time_ms, ifnull(elapsed_time_ms,0) elapsed_time_ms, "
    "ifnull(lock_time_ms,0) lock_time_ms, ifnull(network_time_ms,0) network_time_ms, ifnull(disk_time_ms,0) "
    "disk_time_ms, ifnull(disk_b,0) disk_b, ifnull(network_b,0) network_b, ifnull(memory_bs,0) memory_bs, "
    "ifnull(memory_major_faults,0) memory_major_faults, ifnull(run_count,0) run_count, "
    "ifnull(success_count,0) success_count, ifnull(failure_count,0) failure_count FROM "
    "information_schema.mv_activities_cumulative WHERE last_finished_timestamp > date_sub(now(), interval 5 "
    "minute) or run_count > 0";
constexpr char kQueries[] =
    "SELECT JSON_SET_STRING('{}', 'activity_name', q.activity_name) keeys, regexp_replace(regexp_replace( "
    "JSON_SET_STRING(JSON_SET_STRING('{}', 'query_text', q.query_text), 'plan_warnings', q.plan_warnings), "
    "'\\\\\\\\', '\\\\\\\\\\\\\\\\', 'g'), \"'\", \"\", 'g') vals FROM information_schema.mv_queries q, "
    "information_schema.mv_activities_cumulative a WHERE a.activity_name = q.activity_name AND "
    "(a.last_finished_timestamp > date_sub(now(), interval 5 minute) or run_count > 0)";
constexpr char kClusterId[] = "SHOW CLUSTER ID";
constexpr char kNodes[] =
    "SELECT ID, n.IP_ADDR, PORT, TYPE, STATE, NUM_CPUS, MAX_MEMORY_MB, MAX_TABLE_MEMORY_MB, MEMORY_USED_MB, "
    "TABLE_MEMORY_USED_MB, TOTAL_DATA_DISK_MB, AVAILABLE_DATA_DISK_MB, SYSTEM_MEMORY_MB FROM "
    "INFORMATION_SCHEMA.MV_NODES n, INFORMATION_SCHEMA.MV_HOSTS_INFORMATION h WHERE n.IP_ADDR = h.IP_ADDR";
constexpr char kDatabases[] =
    "select a.database_name, a.num_partitions, a.summary, a.online, a.replicating, a.recovering, a.pending, "
    "a.transition, a.unrecoverable, a.offline, state as ref_db_state, role from "
    "information_schema.mv_distributed_databases_status a join information_schema.mv_cluster_status b on "
    "a.database_name = b.database_name";
constexpr char kEventsAfter0[] =
    "SELECT origin_node_id, UNIX_TIMESTAMP(event_time) event_time, severity, event_type, details, ip_addr, "
    "port, type FROM information_schema.mv_events e, information_schema.mv_nodes n WHERE e.ORIGIN_NODE_ID = "
    "n.ID AND UNIX_TIMESTAMP(EVENT_TIME) > 0";
constexpr char kBatchesAfter0[] =
    "SELECT database_name, pipeline_name, ifnull(batch_id,0) batch_id, batch_state, "
    "ifnull(batch_rows_written,0) batch_rows_written, ifnull(batch_time,0) batch_time, "
    "ifnull(batch_start_unix_timestamp,0) batch_start_unix_ts, batch_partition_state, "
    "ifnull(batch_partition_parsed_rows,0) batch_partition_parsed_rows, batch_source_partition_id, "
    "ifnull(batch_earliest_offset,0) batch_earliest_offset, ifnull(batch_latest_offset,0) "
    "batch_latest_offset, ifnull(batch_partition_time,0) batch_partition_time, "
    "ifnull(batch_partition_extracted_bytes,0) batch_partition_extracted_bytes, "
    "ifnull(batch_partition_transformed_bytes,0) batch_partition_transformed_bytes, host, port, partition "
    "FROM information_schema.pipelines_batches WHERE batch_partition_state in ('Succeeded', 'Failed') AND "
    "batch_id > 0";

// The realistic master scenario as JSON, so that tests can edit its rules.
nlohmann::json MasterDoc(nlohmann::json role = "self", std::string port = "3306") {
  std::ifstream in(TARNIX_SCENARIO_DIR "/samplers_master.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  for (auto& rule : doc["statements"]) {
    if (rule.value("exact", "") == kRoleQuery) rule["rows"] = nlohmann::json::array({{role, port}});
  }
  return doc;
}

simnode::Scenario ToScenario(const nlohmann::json& doc) {
  auto s = simnode::Scenario::FromJson(doc.dump());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// A null role makes the node a leaf.
simnode::Scenario MasterScenario(nlohmann::json role = "self", std::string port = "3306") {
  return ToScenario(MasterDoc(std::move(role), std::move(port)));
}

// Makes the rule whose text begins with `prefix` answer an error instead.
void BreakRule(nlohmann::json& doc, const std::string& prefix) {
  for (auto& rule : doc["statements"]) {
    std::string text = rule.contains("exact") ? rule["exact"] : rule["pattern"];
    if (text.rfind(prefix, 0) != 0) continue;
    rule.erase("columns");
    rule.erase("rows");
    rule["error"] = {{"code", 1146}, {"state", "42S02"}, {"message", "Table 'view' doesn't exist"}};
  }
}

// Makes the rule whose text begins with `prefix` send `rows` of its rows and
// then end its result on an error, as a node does when the statement is
// interrupted.
void CutRule(nlohmann::json& doc, const std::string& prefix, int rows) {
  for (auto& rule : doc["statements"]) {
    std::string text = rule.contains("exact") ? rule["exact"] : rule["pattern"];
    if (text.rfind(prefix, 0) != 0) continue;
    rule["error_after_rows"] = {
        {"rows", rows}, {"code", 1317}, {"state", "70100"}, {"message", "Query execution was interrupted"}};
  }
}

std::vector<sampler::SamplerPtr> AllSamplers() {
  std::vector<sampler::SamplerPtr> out;
  for (const auto& [s, on] : sampler::SamplerRegistry()) {
    EXPECT_TRUE(on) << s->Name();
    out.push_back(s);
  }
  return out;
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sampler::ResetStateForTesting();
    sampler::SetSampleQueriesForTesting(false);
  }
  void TearDown() override { sampler::SetSampleQueriesForTesting(false); }
};

TEST_F(HandlersTest, SamplesOfAMasterAggregatorInRegistryOrder) {
  Node node(MasterScenario());
  sampler::SetSampleQueriesForTesting(true);
  auto handler = NewSamplesHandler(node.Dsn(), AllSamplers());
  RecordingResponseWriter w;
  handler(w, RequestWithQuery(""));

  EXPECT_EQ(w.Status(), 200);
  const std::vector<std::string> expected = {
      // activity, then its queries
      "activity\t{\"activity_type\":\"Query\",\"activity_name\":\"RunSelect_orders_by_day\",\"db_name\":\"shop\"}\t"
      "{\"cpu_time_ms\":1250,\"cpu_wait_time_ms\":30,\"elapsed_time_ms\":4100,\"lock_time_ms\":2,"
      "\"network_time_ms\":15,\"network_b\":65536,\"memory_bs\":1048576,\"run_count\":12,\"success_count\":11,"
      "\"failure_count\":1}",
      "activity\t{\"activity_type\":\"Database\",\"activity_name\":\"GC_shop\"}\t{}",
      "activity\t{\"activity_type\":\"Query\",\"activity_name\":\"InsertSelect_\\u003caudit\\u003e\"}\t"
      "{\"cpu_time_ms\":7,\"elapsed_time_ms\":9,\"disk_b\":4096,\"run_count\":3,\"success_count\":3}",
      "query\t{\"activity_name\":\"RunSelect_orders_by_day\"}\t"
      "{\"query_text\":\"SELECT day, count(*) FROM orders GROUP BY day\",\"plan_warnings\":\"\"}",
      // Ready-made texts pass unchanged, "<" and backslashes included.
      R"(query	{"activity_name":"InsertSelect_<audit>"})"
      "\t"
      R"({"query_text":"INSERT INTO audit SELECT * FROM log WHERE path LIKE C:\\\\tmp","plan_warnings":"no index"})",
      // pipeline_batches
      "pipeline_batch\t{\"database_name\":\"shop\",\"pipeline_name\":\"orders_kafka\",\"batch_id\":41,"
      "\"batch_state\":\"Succeeded\",\"batch_start_unix_ts\":1700000000.25,\"batch_partition_state\":\"Succeeded\","
      "\"batch_source_partition_id\":\"p0\",\"batch_earliest_offset\":100,\"batch_latest_offset\":1300,"
      "\"batch_host\":\"127.0.0.2\",\"batch_port\":3307,\"batch_partition\":0}\t"
      "{\"batch_rows_written\":1200,\"batch_time\":0.5,\"batch_partition_parsed_rows\":1200,"
      "\"batch_partition_time\":0.4,\"batch_partition_extracted_bytes\":65536,"
      "\"batch_partition_transformed_bytes\":70000}",
      "pipeline_batch\t{\"database_name\":\"shop\",\"pipeline_name\":\"orders_kafka\",\"batch_id\":42,"
      "\"batch_state\":\"Failed\",\"batch_start_unix_ts\":1700000060,\"batch_partition_state\":\"Failed\","
      "\"batch_source_partition_id\":\"p1\",\"batch_earliest_offset\":1300,\"batch_latest_offset\":1300,"
      "\"batch_host\":\"127.0.0.2\",\"batch_port\":3307,\"batch_partition\":1}\t"
      "{\"batch_rows_written\":0,\"batch_time\":0.1,\"batch_partition_parsed_rows\":0,"
      "\"batch_partition_time\":0.1,\"batch_partition_extracted_bytes\":0,"
      "\"batch_partition_transformed_bytes\":0}",
      // cluster_info
      "cluster\t{\"cluster_id\":\"7284019372\"}\t{\"nodes\":["
      "{\"id\":\"1\",\"ip_addr\":\"127.0.0.1\",\"port\":\"3306\",\"type\":\"MA\",\"state\":\"online\","
      "\"num_cpus\":8,\"max_memory_mb\":65536,\"max_table_memory_mb\":58982,\"memory_used_mb\":2048,"
      "\"table_memory_used_mb\":512,\"total_data_disk_mb\":500000,\"available_data_disk_mb\":420000,"
      "\"system_memory_mb\":64000},"
      "{\"id\":\"2\",\"ip_addr\":\"127.0.0.2\",\"port\":\"3307\",\"type\":\"LEAF\",\"state\":\"online\","
      "\"num_cpus\":16,\"max_memory_mb\":131072,\"max_table_memory_mb\":117964,\"memory_used_mb\":40960,"
      "\"table_memory_used_mb\":30720,\"total_data_disk_mb\":1000000,\"available_data_disk_mb\":700000,"
      "\"system_memory_mb\":128000}]}",
      "db_state\t{\"database_name\":\"shop\",\"role\":\"master\"}\t{\"num_partitions\":8,\"online\":8,"
      "\"offline\":0,\"replicating\":0,\"recovering\":0,\"pending\":0,\"transition\":0,\"unrecoverable\":0,"
      "\"ref_db_state\":\"online\",\"summary\":\"online\"}",
      "db_state\t{\"database_name\":\"shop\",\"role\":\"slave\"}\t{\"num_partitions\":8,\"online\":0,"
      "\"offline\":0,\"replicating\":8,\"recovering\":0,\"pending\":0,\"transition\":0,\"unrecoverable\":0,"
      "\"ref_db_state\":\"replicating\",\"summary\":\"online\"}",
      // events: the values object is always empty
      "event\t{\"origin_node_id\":1,\"event_time\":1700000000,\"severity\":\"NOTICE\","
      "\"event_type\":\"NODE_ONLINE\"}\t{}",
      "event\t{\"origin_node_id\":2,\"event_time\":1700000120,\"severity\":\"WARNING\","
      "\"event_type\":\"NODE_DETACHED\"}\t{}",
  };
  EXPECT_EQ(Lines(w.Body()), expected);
  // Every line: three TAB-separated fields, a line feed, no carriage return.
  ASSERT_FALSE(w.Body().empty());
  EXPECT_EQ(w.Body().back(), '\n');
  EXPECT_EQ(w.Body().find('\r'), std::string::npos);
  for (const std::string& line : Lines(w.Body())) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
  }

  EXPECT_EQ(node.Queries(), (std::vector<std::string>{kRoleQuery, kActivities, kQueries, kBatchesAfter0,
                                                       kClusterId, kNodes, kDatabases, kEventsAfter0}));
  EXPECT_EQ(sampler::LastEventTime(), 1700000120u);
  EXPECT_EQ(sampler::LastBatchId(), 42u);
  EXPECT_EQ(sampler::ClusterId(), "7284019372");
  EXPECT_TRUE(node.server().WaitForConnectionsOpenNow(0, 5s));
}

// The shared node scenarios (the demo's and the tests') answer every
// sampler's statements, so a newcomer sees every blob type.
TEST_F(HandlersTest, SharedMasterScenariosAnswerEverySampler) {
  for (const char* path : {TARNIX_SCENARIO_DIR "/master.json", TARNIX_SCENARIO_DIR "/../../examples/master.json"}) {
    SCOPED_TRACE(path);
    sampler::ResetStateForTesting();
    auto scenario = simnode::Scenario::LoadFile(path);
    ASSERT_TRUE(scenario.ok()) << scenario.error().message();
    scenario->SetUser(sampler_test::kUser, sampler_test::kPassword);
    Node node(std::move(scenario).value());
    sampler::SetSampleQueriesForTesting(true);
    RecordingResponseWriter w;
    NewSamplesHandler(node.Dsn(), AllSamplers())(w, RequestWithQuery(""));
    EXPECT_EQ(w.Status(), 200);
    std::map<std::string, int> per_type;
    for (const std::string& line : Lines(w.Body())) per_type[line.substr(0, line.find('\t'))]++;
    for (const char* type : {"activity", "query", "pipeline_batch", "cluster", "db_state", "event"}) {
      EXPECT_GT(per_type[type], 0) << type << "\n" << w.Body();
    }
    EXPECT_EQ(per_type.size(), 6u) << w.Body();
  }
}

TEST_F(HandlersTest, QueryStatementCarriesFourThenEightBackslashes) {
  const std::string q = kQueries;
  size_t first = q.find('\\');
  ASSERT_NE(first, std::string::npos);
  size_t end_first = q.find_first_not_of('\\', first);
  size_t second = q.find('\\', end_first);
  size_t end_second = q.find_first_not_of('\\', second);
  EXPECT_EQ(end_first - first, 4u);
  EXPECT_EQ(end_second - second, 8u);
  EXPECT_EQ(q.find('\\', end_second), std::string::npos);
}

TEST_F(HandlersTest, LeafGetsAnEmptySamplesAnswerButTheHostsPathRuns) {
  Node node(MasterScenario(nullptr));
  RecordingResponseWriter samples;
  NewSamplesHandler(node.Dsn(), AllSamplers())(samples, RequestWithQuery(""));
  EXPECT_EQ(samples.Status(), 200);
  EXPECT_EQ(samples.Body(), "");
  EXPECT_EQ(node.Queries(), std::vector<std::string>{kRoleQuery});

  node.server().ClearLog();
  auto hosts = NewClusterInfoHandler(node.Dsn());
  for (int i = 0; i < 3; ++i) {
    RecordingResponseWriter w;
    hosts(w, RequestWithQuery(""));
    EXPECT_EQ(w.Status(), 200);
    std::vector<std::string> lines = Lines(w.Body());
    ASSERT_EQ(lines.size(), 3u) << w.Body();
    EXPECT_EQ(lines[0].rfind("cluster\t{\"cluster_id\":\"7284019372\"}\t{\"nodes\":[{", 0), 0u);
    EXPECT_EQ(lines[1].rfind("db_state\t", 0), 0u);
  }
  EXPECT_EQ(node.Queries(), (std::vector<std::string>{kClusterId, kNodes, kDatabases, kClusterId, kNodes,
                                                       kDatabases, kClusterId, kNodes, kDatabases}));
  // Each hosts request opened its own connection and left none behind.
  EXPECT_EQ(node.server().ConnectionsOpened(), 3u);
  EXPECT_TRUE(node.server().WaitForConnectionsOpenNow(0, 5s));
}

// On the hosts path the status lines go out as they come, so a cut keeps
// those before it; the cluster line is one line of every node, so a cut node
// list sends none of it.
TEST_F(HandlersTest, HostsPathCutMidResult) {
  struct Case {
    const char* name;
    const char* cut_prefix;
    int status;
    std::vector<std::string> line_starts;  // of the lines before the error line
    std::vector<std::string> queries;
  };
  const std::vector<Case> cases = {
      {"status rows", "select a.database_name", 200,
       {"cluster\t{\"cluster_id\":\"7284019372\"}\t{\"nodes\":[{",
        "db_state\t{\"database_name\":\"shop\",\"role\":\"master\"}\t"},
       {kClusterId, kNodes, kDatabases}},
      {"node list", "SELECT ID, n.IP_ADDR", 500, {}, {kClusterId, kNodes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc = MasterDoc();
    CutRule(doc, c.cut_prefix, 1);
    Node node(ToScenario(doc));
    RecordingResponseWriter w;
    testing::internal::CaptureStderr();
    NewClusterInfoHandler(node.Dsn())(w, RequestWithQuery(""));
    (void)testing::internal::GetCapturedStderr();

    EXPECT_EQ(w.Status(), c.status);
    // Lines under a 200 are cut off with the answer; a 500 is complete.
    EXPECT_EQ(w.Aborted(), c.status == 200);
    const std::vector<std::string> lines = Lines(w.Body());
    ASSERT_EQ(lines.size(), c.line_starts.size() + 1) << w.Body();
    for (size_t i = 0; i < c.line_starts.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.line_starts[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), "Error 1317: Query execution was interrupted");
    EXPECT_EQ(node.Queries(), c.queries);
    EXPECT_TRUE(node.server().WaitForConnectionsOpenNow(0, 5s));
  }
}

TEST_F(HandlersTest, FirstFailingSamplerStopsTheLoop) {
  const std::string activity_line =
      "activity\t{\"activity_type\":\"Database\",\"activity_name\":\"GC_shop\"}\t{}";
  struct Case {
    const char* name;
    const char* broken_prefix;
    int status;
    size_t lines_before_error;
    std::vector<std::string> queries;
  };
  const std::vector<Case> cases = {
      // The second of three fails after the first wrote lines: status stays.
      {"second fails", "SELECT origin_node_id", 200, 3, {kRoleQuery, kActivities, kEventsAfter0}},
      // The first fails before any line: a proper error answer.
      {"first fails", "SELECT activity_type", 500, 0, {kRoleQuery, kActivities}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sampler::ResetStateForTesting();
    nlohmann::json doc = MasterDoc();
    BreakRule(doc, c.broken_prefix);
    Node node(ToScenario(doc));
    auto handler = NewSamplesHandler(node.Dsn(), {std::make_shared<sampler::ActivitySampler>(),
                                                  std::make_shared<sampler::EventsSampler>(),
                                                  std::make_shared<sampler::PipelineSampler>()});

    RecordingResponseWriter w;
    testing::internal::CaptureStderr();
    handler(w, RequestWithQuery(""));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Aborted(), c.status == 200);
    std::vector<std::string> lines = Lines(w.Body());
    ASSERT_EQ(lines.size(), c.lines_before_error + 1) << w.Body();
    if (c.lines_before_error > 0) {
      EXPECT_EQ(lines[1], activity_line);
    }
    EXPECT_EQ(lines.back(), "Error 1146: Table 'view' doesn't exist");
    EXPECT_EQ(node.Queries(), c.queries);
    size_t first = log.find("sampler error: Error 1146: Table 'view' doesn't exist");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("sampler error:", first + 1), std::string::npos) << log;
    // The failed events call did not move the mark.
    EXPECT_EQ(sampler::LastEventTime(), 0u);
  }
}

TEST_F(HandlersTest, RolePortIsTheExactTextWithoutLineFeed) {
  Node node(MasterScenario("self", "3307"));
  RecordingResponseWriter w;
  NewRolePortHandler(node.Dsn())(w, RequestWithQuery(""));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "ma:3307");
  EXPECT_TRUE(node.server().WaitForConnectionsOpenNow(0, 5s));
}

// A loopback port with nothing listening.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(HandlersTest, DatabaseDownAnswers500WithTheDriversTextButTheLandingPageAnswers) {
  const std::string dsn = std::string("exporter:sampler-pw@tcp(127.0.0.1:") + std::to_string(ClosedPort()) + ")/";
  auto pool = platform::sql::Pool::Open(dsn);
  ASSERT_TRUE(pool.ok());
  auto probe = (*pool)->Query("select 1");
  ASSERT_FALSE(probe.ok());
  const std::string driver_text = probe.error().message();
  (*pool)->Close();
  EXPECT_EQ(driver_text.find("sampler-pw"), std::string::npos);

  struct PathCase {
    const char* name;
    platform::http::Handler handler;
  };
  const std::vector<PathCase> cases = {
      {"samples", NewSamplesHandler(dsn, AllSamplers())},
      {"roleport", NewRolePortHandler(dsn)},
      {"hosts", NewClusterInfoHandler(dsn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingResponseWriter w;
    c.handler(w, RequestWithQuery(""));
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), driver_text + "\n");
    EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  }

  RecordingResponseWriter landing;
  NewLandingPageHandler(BuildLandingPage({}))(landing, RequestWithQuery(""));
  EXPECT_EQ(landing.Status(), 200);
  EXPECT_EQ(landing.GetHeader("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(HandlersTest, BadConnectionStringAnswers500) {
  RecordingResponseWriter w;
  NewSamplesHandler(std::string("no-slash-here"), {})(w, RequestWithQuery(""));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_FALSE(w.Body().empty());
}

TEST_F(HandlersTest, LandingPageLinksEveryPathWithOneLineEach) {
  EXPECT_EQ(BuildLandingPage({}),
            "<html>\n"
            "<head><title>Tarnix exporter</title></head>\n"
            "<body>\n"
            "<h1>Tarnix exporter</h1>\n"
            "<p><a href='/metrics'>Metrics</a>: the node's metrics and the exporter's own, for Prometheus</p>\n"
            "<p><a href='/samples'>Samples</a>: rows of the node's information-schema tables, one sample a line</p>\n"
            "<p><a href='/cluster'>Hosts</a>: the cluster topology, as sample lines</p>\n"
            "<p><a href='/roleport'>Role and port</a>: the node's role and port, e.g. ma:3306</p>\n"
            "<p><a href='/probe'>Probe</a>: metrics of another node of the cluster: ?target=HOST:PORT</p>\n"
            "<p><a href='/discovery'>Discovery</a>: the cluster's nodes, for Prometheus HTTP service discovery</p>\n"
            "<p><a href='/-/healthy'>Healthy</a>: 200 while the exporter serves</p>\n"
            "<p><a href='/-/ready'>Ready</a>: 200 once its configuration is loaded and it listens on every "
            "address</p>\n"
            "</body>\n"
            "</html>\n");
  const std::string page = BuildLandingPage({"/m", "/s/", "/h", "/p", "/d"});
  for (const char* link : {"<a href='/m'>Metrics</a>", "<a href='/s/'>Samples</a>", "<a href='/h'>Hosts</a>",
                           "<a href='/p'>Probe</a>", "<a href='/d'>Discovery</a>"}) {
    EXPECT_NE(page.find(link), std::string::npos) << link;
  }

  platform::http::Request favicon = RequestWithQuery("x=1");
  favicon.method = "POST";
  favicon.path = "/favicon.ico";
  RecordingResponseWriter w;
  NewLandingPageHandler(page)(w, favicon);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), page);
}

}  // namespace
}  // namespace tarnix
