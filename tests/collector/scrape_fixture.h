// Shared by the scraper tests: a metric sink that keeps what it is sent, and
// a simulated node with a pool of one connection on it, as a request has.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/metrics/collector.h"
#include "platform/sql/pool.h"
#include "simnode/simnode.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector::testing {

struct Series {
  std::string name;
  std::string help;
  std::map<std::string, std::string> labels;  // constant and variable
  double value = 0;
  int64_t timestamp_ms = 0;
  platform::metrics::MetricType type = platform::metrics::MetricType::kUntyped;
};

class CollectingSink : public platform::metrics::MetricSink {
 public:
  void Send(platform::metrics::ConstMetric metric) override {
    Series s;
    s.name = metric.desc->fq_name();
    s.help = metric.desc->help();
    for (const auto& l : metric.metric.labels) s.labels[l.name] = l.value;
    s.value = metric.metric.value;
    s.timestamp_ms = metric.metric.timestamp_ms;
    s.type = metric.type;
    std::lock_guard<std::mutex> lock(mu_);
    series_.push_back(std::move(s));
  }
  void Send(platform::Result<platform::metrics::ConstMetric> metric) override {
    if (metric.ok()) {
      Send(std::move(metric).value());
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back(metric.error().message());
  }

  std::vector<Series> series() const {
    std::lock_guard<std::mutex> lock(mu_);
    return series_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }
  // The series of `name` whose labels equal `labels`, if sent exactly once.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    std::optional<double> found;
    for (const Series& s : series()) {
      if (s.name != name || s.labels != labels) continue;
      if (found) return std::nullopt;
      found = s.value;
    }
    return found;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Series& s : series()) names.push_back(s.name);
    return names;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Series> series_;
  std::vector<std::string> failures_;
};

// One column name per type for the result sets the tests build.
inline simnode::Column Text(std::string name) {
  return simnode::Column{std::move(name), simnode::ColumnType::kVarString};
}
inline simnode::Column Int(std::string name) {
  return simnode::Column{std::move(name), simnode::ColumnType::kLongLong};
}

class ScrapeTest : public ::testing::Test {
 protected:
  // Starts the node with `scenario` (user "exporter", password "pw" unless
  // the scenario names another) and opens a pool of one connection on it.
  void StartNode(simnode::Scenario scenario) {
    if (scenario.user().empty()) scenario.SetUser("exporter", "pw");
    user_ = scenario.user();
    password_ = scenario.password();
    server_ = std::make_unique<simnode::Server>(std::move(scenario));
    ASSERT_TRUE(server_->Start().ok()) << "simulated node did not start";
    auto pool = platform::sql::Pool::Open(user_ + ":" + password_ + "@tcp(127.0.0.1:" +
                                          std::to_string(server_->port()) +
                                          ")/information_schema");
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_ = *pool;
    pool_->SetMaxOpenConns(1);
    pool_->SetMaxIdleConns(1);
  }

  void TearDown() override {
    if (pool_) pool_->Close();
    if (server_) server_->Stop();
  }

  platform::Error Scrape(const Scraper& scraper) { return scraper.Scrape(*pool_, sink_); }

  // The statements the scrapers sent (those of the driver's own set-up and
  // the read-only transaction around custom queries left out).
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const auto& s : server_->Statements()) {
      if (s.text.rfind("SET ", 0) == 0 || s.text == "START TRANSACTION READ ONLY" || s.text == "ROLLBACK") continue;
      out.push_back(s.text);
    }
    return out;
  }

  std::unique_ptr<simnode::Server> server_;
  std::shared_ptr<platform::sql::Pool> pool_;
  CollectingSink sink_;
  std::string user_;
  std::string password_;
};

// Sets a package flag value for one test and puts the old one back.
template <class T>
class FlagOverride {
 public:
  FlagOverride(T* flag, T value) : flag_(flag), old_(*flag) { *flag_ = std::move(value); }
  ~FlagOverride() { *flag_ = old_; }

 private:
  T* flag_;
  T old_;
};

}  // namespace tarnix::collector::testing
