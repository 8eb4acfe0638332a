// The samples path with readers that stop reading: the exporter holds back its
// read from the node instead of keeping the answer, so a request costs a few
// buffers whatever the size of its result.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace exporter_test
