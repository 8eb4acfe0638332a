// The health and readiness paths answer from the process alone: no node is
// asked and no admission slot is needed, so they answer while the node is
// silent and every class of node requests is at its cap.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http/response.h"
#include "tarnix_exporter/handlers/health.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"

namespace exporter_test {
namespace {

using std::chrono::seconds;

const char kHealthy[] = "tarnix_exporter is Healthy.\n";
const char kReady[] = "tarnix_exporter is Ready.\n";

TEST(HealthTest, AnswersWithoutTheNodeWhileEverySlotIsBusy) {
  simnode::Scenario silent = RoleScenario(std::nullopt, "3306");
  silent.SetBlackHole(true);
  simnode::Server node(silent);
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.max-requests=1", "--samples.max-concurrent=1", "--scrape.timeout=60s",
                              "--samples.timeout=60s"},
                             {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();
  const int port = exporter.port();

  // One metrics and one samples request, and the discovery class's 8
  // role-port requests, all waiting on the silent node.
  std::vector<std::future<harness::HttpResponse>> held;
  std::vector<const char*> targets = {"/metrics", "/samples"};
  targets.insert(targets.end(), 8, "/roleport");
  for (const char* target : targets) {
    held.push_back(std::async(std::launch::async, [port, target] { return harness::HttpGet(port, target); }));
  }
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (node.ConnectionsOpenNow() < static_cast<int>(targets.size()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(node.ConnectionsOpenNow(), static_cast<int>(targets.size()));
  for (const char* full : {"/metrics", "/samples", "/roleport"}) {
    EXPECT_EQ(harness::HttpGet(port, full).status, 503) << full << " should be at its cap";
  }

  const uint64_t opened = node.ConnectionsOpened();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  for (const Case& c : {Case{"GET", "/-/healthy", kHealthy}, Case{"GET", "/-/ready", kReady},
                        Case{"HEAD", "/-/healthy", ""}, Case{"HEAD", "/-/ready", ""},
                        Case{"POST", "/-/ready?x=1", kReady}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    harness::HttpResponse r = harness::HttpRequest(port, c.method, c.path, {}, seconds(5));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(node.ConnectionsOpened(), opened);

  node.Stop();  // ends the held requests at once
  exporter.Stop();
  for (auto& f : held) f.wait();
}

TEST(HealthTest, NotReadyUntilStartUpSaysSo) {
  auto readiness = std::make_shared<tarnix::handlers::Readiness>();
  platform::http::Handler ready = tarnix::handlers::NewReadyHandler(readiness);
  platform::http::Request request;
  request.method = "GET";
  request.path = "/-/ready";

  platform::http::RecordingResponseWriter before;
  ready(before, request);
  EXPECT_EQ(before.Status(), 503);
  EXPECT_EQ(before.Body(), "tarnix_exporter is not ready yet.\n");

  readiness->SetReady();
  platform::http::RecordingResponseWriter after;
  ready(after, request);
  EXPECT_EQ(after.Status(), 200);
  EXPECT_EQ(after.Body(), kReady);
}

}  // namespace
}  // namespace exporter_test
