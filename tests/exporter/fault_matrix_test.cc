// Every way the node can misbehave, under concurrent requests that carry a
// deadline: each answer comes by then, and nothing is left behind on either
// side afterwards.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sanitizers.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/wait.h"

namespace exporter_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kConcurrent = 20;
// The header says 2 s; the default offset of 250 ms leaves this deadline.
constexpr milliseconds kDeadline(1750);
// How late an answer may come after the deadline. Sanitizer builds run the
// exporter several times slower on a machine the test shares with another
// test, so they get more room; the release build holds the 100 ms.
#ifdef TARNIX_SANITIZED
constexpr milliseconds kSlack(400);
#else
constexpr milliseconds kSlack(100);
#endif

enum class Fault {
  kNone,
  kNodeDown,
  kBlackHole,
  kHungRole,
  kHungStatement,
  kStallAfterRows,
  kDropMidResult,
  kBadPassword,
  kTlsRefused,
  kRestarted,
};

enum class Path { kMetrics, kSamples };

struct Case {
  const char* name;
  Fault fault;
  double up;          // tarnix_up on the metrics path
  bool times_out;     // the scrape reaches its deadline
  bool scraper_fails; // collect.show_status_extended counts an error
};

const Case kCases[] = {
    {"NodeDown", Fault::kNodeDown, 0, false, false},
    {"BlackHole", Fault::kBlackHole, 0, true, false},
    {"HungRoleQuery", Fault::kHungRole, 0, true, false},
    {"HungStatusQuery", Fault::kHungStatement, 1, true, true},
    {"StallAfterTenRows", Fault::kStallAfterRows, 1, true, true},
    {"DroppedMidResult", Fault::kDropMidResult, 1, false, true},
    {"BadPassword", Fault::kBadPassword, 0, false, false},
    {"TlsRequiredButRefused", Fault::kTlsRefused, 0, false, false},
    {"RestartedBetweenScrapes", Fault::kRestarted, 1, false, false},
};

// The statement each path's fault lands on: a status scraper's, and the
// activity sampler's.
constexpr char kStatusStatement[] = "SHOW STATUS EXTENDED";
constexpr char kActivityPattern[] = "(?is)SELECT activity_type.*";

std::vector<simnode::Row> NumberedRows(size_t n, size_t width, bool text_first3) {
  std::vector<simnode::Row> rows;
  for (size_t i = 0; i < n; ++i) {
    simnode::Row row;
    for (size_t c = 0; c < width; ++c) {
      row.push_back(text_first3 && c < 3 ? "name_" + std::to_string(i) : std::to_string(i + c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

simnode::Response WithFault(simnode::Response r, Fault fault) {
  switch (fault) {
    case Fault::kHungStatement:
      r.hang = true;
      break;
    case Fault::kStallAfterRows:
      r.stall_after_rows = 10;
      break;
    case Fault::kDropMidResult:
      r.drop_after_rows = 5;
      break;
    default:
      break;
  }
  return r;
}

simnode::Scenario NodeScenario(Fault fault) {
  simnode::Scenario s(kUser, kPassword);
  simnode::Response role =
      TextResult({"IFNULL(@@master_aggregator, '')", "@@port"}, {{"self", "3306"}});
  simnode::Response role_plain = TextResult({"@@master_aggregator", "@@port"}, {{"self", "3306"}});
  if (fault == Fault::kHungRole) role.hang = role_plain.hang = true;
  // Healthy answers take a moment, so that a burst occupies as many of the
  // server's workers as a faulty one and the idle figures count them all.
  if (fault == Fault::kNone) role.delay_ms = role_plain.delay_ms = 500;
  s.AddExact("select IFNULL(@@master_aggregator, ''), @@port", role);
  s.AddExact("select @@master_aggregator, @@port", role_plain);
  s.AddExact("show cluster id", TextResult({"Cluster Id"}, {{"42"}}));
  s.AddExact("SHOW VARIABLES", TextResult({"Variable_name", "Value"}, {{"max_connections", "100"}}));

  std::vector<simnode::Row> status;
  for (int i = 0; i < 30; ++i) status.push_back({"Status_" + std::to_string(i), std::to_string(i)});
  s.AddExact(kStatusStatement, WithFault(TextResult({"Variable_name", "Value"}, status), fault));

  std::vector<std::string> activity_columns = {
      "activity_type", "activity_name", "database_name", "cpu_time_ms", "cpu_wait_time_ms",
      "elapsed_time_ms", "lock_time_ms", "network_time_ms", "disk_time_ms", "disk_b", "network_b",
      "memory_bs", "memory_major_faults", "run_count", "success_count", "failure_count"};
  const size_t width = activity_columns.size();
  EXPECT_TRUE(s.AddPattern(kActivityPattern,
                           WithFault(TextResult(activity_columns, NumberedRows(30, width, true)), fault))
                  .ok());
  if (fault == Fault::kBlackHole) s.SetBlackHole(true);
  if (fault == Fault::kTlsRefused) s.SetRefuseTls(true);
  return s;
}

int CountThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Threads of the process named `name` (as /proc shows it).
int CountThreadsNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  closedir(dir);
  return n;
}

// Waits (bounded) until `count()` is at most `limit`; the last count.
template <class F>
int SettlesTo(int limit, F count, milliseconds within) {
  int n = count();
  test_support::WaitUntil([&] { return (n = count()) <= limit; }, within, milliseconds(20));
  return n;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FaultMatrixTest : public ::testing::TestWithParam<std::tuple<Case, Path>> {
 protected:
  std::string Target(Path path) const {
    return path == Path::kMetrics ? "/metrics?collect[]=show_status_extended&collect[]=show_variables"
                                  : "/samples";
  }

  // kConcurrent requests at once; each one's status, body and duration.
  struct Answer {
    harness::HttpResponse response;
    milliseconds took;
  };
  std::vector<Answer> Burst(int port, const std::string& target) {
    std::vector<std::future<Answer>> futures;
    for (int i = 0; i < kConcurrent; ++i) {
      futures.push_back(std::async(std::launch::async, [port, target] {
        const Clock::time_point start = Clock::now();
        harness::HttpResponse r =
            harness::HttpGet(port, target, {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
        return Answer{r, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
      }));
    }
    std::vector<Answer> answers;
    for (auto& f : futures) answers.push_back(f.get());
    return answers;
  }
};

TEST_P(FaultMatrixTest, EveryAnswerByTheDeadlineAndNothingLeftBehind) {
  const Case& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());

  simnode::Server node(NodeScenario(Fault::kNone));
  ASSERT_TRUE(node.Start().ok());
  std::string dsn = DsnFor(node.port());
  if (c.fault == Fault::kBadPassword) {
    dsn = std::string(kUser) + ":wrong-pw@tcp(127.0.0.1:" + std::to_string(node.port()) + ")/";
  } else if (c.fault == Fault::kTlsRefused) {
    dsn += "?tls=true";
  }

  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--samples.timeout=1750ms", "--samples.max-concurrent=" + std::to_string(kConcurrent), "--no-sample.pipeline_batches",
                              "--no-sample.cluster_info", "--no-sample.events"},
                             {{"DATA_SOURCE_NAME", dsn}}))
      << exporter.Stderr();

  // Idle figures after one healthy burst, so the server's own workers count.
  // The server keeps the workers a burst made it start, and how many a burst
  // needs depends on timing, so up to one per concurrent request is idle too.
  const int unloaded_threads = CountThreads(exporter.pid());
  (void)Burst(exporter.port(), Target(path));
  ASSERT_TRUE(node.WaitForConnectionsOpenNow(0, std::chrono::seconds(2)));
  // (The server may start a worker or two beyond that while it counts the
  // idle ones; the scraper threads, which are this test's concern, are
  // counted exactly below.)
  const int idle_threads = std::max(CountThreads(exporter.pid()), unloaded_threads + kConcurrent) + 2;
  const int idle_fds = CountFds(exporter.pid());

  if (c.fault == Fault::kNodeDown) {
    node.Stop();
  } else if (c.fault == Fault::kRestarted) {
    ASSERT_TRUE(node.Restart().ok());
  } else {
    node.SetScenario(NodeScenario(c.fault));
  }

  for (const Answer& a : Burst(exporter.port(), Target(path))) {
    EXPECT_LE(a.took, kDeadline + kSlack) << a.response.error;
    if (path == Path::kSamples) {
      // A failure before the first line is a 500; after it, the error line.
      EXPECT_TRUE(a.response.status == 200 || a.response.status == 500) << a.response.status;
      continue;
    }
    ASSERT_EQ(a.response.status, 200) << a.response.error;
    const std::string& body = a.response.body;
    EXPECT_EQ(SeriesValue(body, "tarnix_up"), c.up) << body;
    EXPECT_NE(SeriesValue(body, "tarnix_exporter_scrape_timeouts_total"), std::nullopt);
    EXPECT_NE(SeriesValue(body, "tarnix_exporter_last_scrape_error"), std::nullopt);
  }

  if (path == Path::kMetrics) {
    // The last answer's counters include every scrape of the burst, since the
    // counters are process-wide: read them once more after the burst.
    harness::HttpResponse after = harness::HttpGet(exporter.port(), "/metrics?collect[]=",
                                                   {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
    const double timeouts = SeriesValue(after.body, "tarnix_exporter_scrape_timeouts_total").value_or(-1);
    EXPECT_EQ(timeouts >= kConcurrent, c.times_out) << after.body;
    const auto errors = SeriesValue(
        after.body, "tarnix_exporter_scrape_errors_total{collector=\"collect.show_status_extended\"}");
    EXPECT_EQ(errors.value_or(0) >= kConcurrent, c.scraper_fails) << after.body;
  }

  if (c.fault != Fault::kNodeDown) {
    EXPECT_TRUE(node.WaitForConnectionsOpenNow(0, std::chrono::seconds(2)))
        << node.ConnectionsOpenNow() << " node connections still open";
  }
  const pid_t pid = exporter.pid();
  EXPECT_EQ(SettlesTo(0, [pid] { return CountThreadsNamed(pid, "scraper"); }, std::chrono::seconds(2)), 0);
  EXPECT_LE(SettlesTo(idle_threads, [pid] { return CountThreads(pid); }, std::chrono::seconds(2)),
            idle_threads);
  EXPECT_LE(SettlesTo(idle_fds, [pid] { return CountFds(pid); }, std::chrono::seconds(2)), idle_fds);
  // Stopped, so that a sanitizer's report at exit is in its output too.
  exporter.Stop();
  const std::string log = exporter.Stderr();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultMatrixTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Path::kMetrics, Path::kSamples)),
    [](const ::testing::TestParamInfo<FaultMatrixTest::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Path::kMetrics ? "_Metrics" : "_Samples");
    });

}  // namespace
}  // namespace exporter_test
