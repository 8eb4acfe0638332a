// The samples path with readers that stop reading: the exporter holds back its
// read from the node instead of keeping the answer, so a request costs a few
// buffers whatever the size of its result. And the samples and cluster paths
// cut by the node: the client can tell.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/sanitizers.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"

namespace exporter_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kReaders = 8;
// About 1.3 KB a line, so a whole answer is about 30 MB: a request that kept
// its lines would take more than the bound below on its own.
constexpr size_t kRows = 23000;
constexpr size_t kNameBytes = 1000;
[[maybe_unused]] constexpr long kBoundKiB = 100 * 1024;  // not checked under a sanitizer

simnode::Scenario LargeActivityScenario() {
  simnode::Scenario s = RoleScenario(std::string("self"), "3306");
  const std::vector<std::string> columns = {
      "activity_type", "activity_name", "database_name", "cpu_time_ms", "cpu_wait_time_ms",
      "elapsed_time_ms", "lock_time_ms", "network_time_ms", "disk_time_ms", "disk_b", "network_b",
      "memory_bs", "memory_major_faults", "run_count", "success_count", "failure_count"};
  std::vector<simnode::Row> rows;
  rows.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    std::string name = "RunSelect_" + std::to_string(i) + "_";
    name.resize(kNameBytes, 'x');
    simnode::Row row = {"Query", std::move(name), "shop"};
    for (size_t c = 3; c < columns.size(); ++c) row.push_back(std::to_string(1000000 + i + c));
    rows.push_back(std::move(row));
  }
  EXPECT_TRUE(s.AddPattern("(?is)SELECT activity_type.*", TextResult(columns, std::move(rows))).ok());
  return s;
}

// A value in KiB from /proc/<pid>/status ("VmRSS", "VmHWM"), or -1.
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A client that asks for the samples, takes the first bytes of the answer and
// then reads no more, with a small receive window so that the kernel holds
// little for it either.
class StalledReader {
 public:
  ~StalledReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The first bytes received (head and the start of the body), or "" when the
  // request could not be made; bounded by 10 s.
  std::string Start(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return "";
    const int window = 64 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    const std::string request = "GET /samples HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return "";
    }
    std::string got;
    char buf[4096];
    while (got.size() < (16u << 10)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

TEST(SamplesStream, ReadersThatStopReadingKeepTheExporterSmall) {
  simnode::Server node(LargeActivityScenario());
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--no-sample.pipeline_batches", "--no-sample.cluster_info", "--no-sample.events"},
                             {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();
  const pid_t pid = exporter.pid();
  const long idle_kib = StatusKiB(pid, "VmRSS");
  ASSERT_GT(idle_kib, 0);
  const int idle_fds = CountFds(pid);

  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<StalledReader>());
    const std::string first = readers.back()->Start(exporter.port());
    ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first.substr(0, 200);
    ASSERT_NE(first.find("\r\nactivity\t{\"activity_type\":\"Query\""), std::string::npos) << first.substr(0, 400);
  }

  // Until the exporter's memory has stopped growing: every request is then
  // held back by its reader (or, were it to keep its lines, has read them all).
  const Clock::time_point until = Clock::now() + std::chrono::seconds(25);
  std::vector<long> rss = {StatusKiB(pid, "VmRSS")};
  constexpr size_t kQuietSamples = 20;  // 2 s
  while (Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(100));
    rss.push_back(StatusKiB(pid, "VmRSS"));
    if (rss.size() > kQuietSamples && rss.back() - rss[rss.size() - 1 - kQuietSamples] < 1024) break;
  }
  const long peak_kib = StatusKiB(pid, "VmHWM");
  std::cout << "exporter RSS idle " << idle_kib << " KiB, with " << kReaders << " stalled readers "
            << rss.back() << " KiB, peak " << peak_kib << " KiB (+" << (peak_kib - idle_kib) / 1024 << " MiB)\n";
  RecordProperty("idle_rss_kib", std::to_string(idle_kib));
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
#ifdef TARNIX_SANITIZED
  // A sanitizer keeps freed memory aside and shadows the rest: its figures
  // say nothing about the exporter's own.
#else
  EXPECT_LT(peak_kib - idle_kib, kBoundKiB);
#endif

  // The readers leave: each request stops its read and closes its node
  // connection, so the exporter is back to its idle descriptors.
  readers.clear();
  const Clock::time_point settle = Clock::now() + std::chrono::seconds(10);
  int fds = CountFds(pid);
  while (fds > idle_fds && Clock::now() < settle) {
    std::this_thread::sleep_for(milliseconds(50));
    fds = CountFds(pid);
  }
  EXPECT_LE(fds, idle_fds);
  exporter.Stop();
  const std::string log = exporter.Stderr();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// The shared master scenario with the rule whose text begins with `prefix`
// ending its result on an error after `rows` rows, as a node does when the
// statement is interrupted.
simnode::Scenario MasterCutAt(const std::string& prefix, int rows) {
  std::ifstream in(TARNIX_SCENARIO_DIR "/samplers_master.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  for (auto& rule : doc["statements"]) {
    const std::string text = rule.contains("exact") ? rule["exact"] : rule["pattern"];
    if (text.rfind(prefix, 0) != 0) continue;
    rule["error_after_rows"] = {
        {"rows", rows}, {"code", 1317}, {"state", "70100"}, {"message", "Query execution was interrupted"}};
  }
  auto s = simnode::Scenario::FromJson(doc.dump());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : simnode::Scenario();
}

// Everything the exporter sends for one GET of `path` on a kept-alive
// connection; `closed` says whether the exporter closed it within 10 s.
std::string ReadAnswer(int port, const std::string& path, bool* closed) {
  *closed = false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = n == 0;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// A node error after the first lines went out under a 200: the error line
// still follows them, and the answer then ends without its last chunk, so
// every client sees it incomplete instead of a complete success.
TEST(SamplesStream, AnswerCutByTheNodeEndsIncomplete) {
  struct Case {
    const char* path;
    const char* cut_prefix;  // the statement the node interrupts after one row
    const char* first_line;
  } cases[] = {
      {"/samples", "SELECT activity_type", "activity\t{"},
      {"/cluster", "select a.database_name", "cluster\t{"},
  };
  const bool have_curl = std::system("curl --version >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    simnode::Server node(MasterCutAt(c.cut_prefix, 1));
    ASSERT_TRUE(node.Start().ok());
    harness::ExporterProcess exporter;
    ASSERT_TRUE(exporter.Start({}, {{"DATA_SOURCE_NAME", "exporter:sampler-pw@tcp(127.0.0.1:" +
                                                             std::to_string(node.port()) + ")/information_schema"}}))
        << exporter.Stderr();

    bool closed = false;
    const std::string answer = ReadAnswer(exporter.port(), c.path, &closed);
    EXPECT_TRUE(closed) << "the exporter kept the connection of a cut answer";
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find(std::string("\r\n") + c.first_line), std::string::npos) << answer;
    EXPECT_NE(answer.find("\nError 1317: Query execution was interrupted\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << "the last chunk was sent:\n" << answer;

    if (have_curl) {
      const std::string cmd = "curl -s --max-time 20 -o /dev/null http://127.0.0.1:" +
                              std::to_string(exporter.port()) + c.path;
      const int rc = std::system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(rc));
      // 18: transfer closed with data outstanding; 56: a reset while receiving.
      EXPECT_TRUE(WEXITSTATUS(rc) == 18 || WEXITSTATUS(rc) == 56) << "curl exited " << WEXITSTATUS(rc);
    }
    exporter.Stop();
    EXPECT_EQ(exporter.Stderr().find("Sanitizer"), std::string::npos) << exporter.Stderr();
  }
}

}  // namespace
}  // namespace exporter_test
