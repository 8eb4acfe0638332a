// CPU of one metrics request on the exporter side, against the simulated node
// running in this process: open a pool of one connection, ping, run the
// scrapers, gather through a registry and encode the text format. The node
// answers on threads of its own, so the benchmark thread's CPU time (the
// "CPU" column) is the exporter's share alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "big_scenario.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"
#include "platform/sql/pool.h"
#include "simnode/simnode.h"
#include "tarnix_exporter/collector/collector.h"

namespace {

using tarnix::collector::ScraperPtr;

struct Node {
  std::unique_ptr<simnode::Server> server;
  std::string dsn;
};

// One node per size, started on first use and kept for the whole run.
Node& NodeFor(int tables, int status_rows) {
  static std::map<std::pair<int, int>, Node> nodes;
  Node& node = nodes[{tables, status_rows}];
  if (!node.server) {
    bench::BigScenarioSize size;
    size.tables = tables;
    size.status_rows = status_rows;
    auto scenario = simnode::Scenario::FromJson(bench::BigScenarioJson(size, "exporter", "pw"));
    if (!scenario.ok()) {
      std::fprintf(stderr, "scenario: %s\n", scenario.error().message().c_str());
      std::abort();
    }
    node.server = std::make_unique<simnode::Server>(std::move(*scenario));
    if (!node.server->Start().ok()) std::abort();
    node.dsn = "exporter:pw@tcp(127.0.0.1:" + std::to_string(node.server->port()) +
               ")/information_schema";
  }
  return node;
}

class Scrapers : public platform::metrics::Collector {
 public:
  Scrapers(std::vector<ScraperPtr> scrapers, platform::sql::Pool* pool)
      : scrapers_(std::move(scrapers)), pool_(pool) {}
  void Describe(platform::metrics::DescSink&) override {}
  void Collect(platform::metrics::MetricSink& sink) override {
    for (const auto& s : scrapers_) {
      bool faulty = false;  // as a request runs each scraper
      if (!tarnix::collector::ScrapeChecked(*s, *pool_, sink, &faulty).ok() || faulty) errors++;
    }
  }
  int errors = 0;

 private:
  std::vector<ScraperPtr> scrapers_;
  platform::sql::Pool* pool_;
};

std::vector<ScraperPtr> DefaultScrapersFor(tarnix::Role role) {
  std::vector<ScraperPtr> out;
  for (const auto& [s, on] : tarnix::collector::ScraperRegistry()) {
    if (on && s->RunOnRole(role)) out.push_back(s);
  }
  return out;
}

std::vector<ScraperPtr> Named(const std::string& name) {
  for (const auto& [s, on] : tarnix::collector::ScraperRegistry()) {
    if (s->Name() == name) return {s};
  }
  std::abort();
}

void Request(benchmark::State& state, const Node& node, const std::vector<ScraperPtr>& scrapers) {
  size_t series = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto pool = platform::sql::Pool::Open(node.dsn);
    if (!pool.ok()) std::abort();
    (*pool)->SetMaxOpenConns(1);
    (*pool)->SetMaxIdleConns(1);
    if (!(*pool)->Ping().ok()) {
      state.SkipWithError("ping failed");
      return;
    }
    auto collector = std::make_shared<Scrapers>(scrapers, pool->get());
    platform::metrics::Registry registry;
    if (!registry.Register(collector).ok()) std::abort();
    platform::metrics::GatherResult gathered = registry.Gather();
    if (!gathered.ok() || collector->errors > 0) {
      state.SkipWithError("scrape or gather failed");
      return;
    }
    std::string body;
    series = 0;
    for (const auto& family : gathered.families) {
      series += family.metrics.size();
      if (!platform::metrics::EncodeText(family, &body).ok()) {
        state.SkipWithError("encoding failed");
        return;
      }
    }
    bytes = body.size();
    (*pool)->Close();
    benchmark::DoNotOptimize(body);
  }
  state.counters["series"] = static_cast<double>(series);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// One record with N status rows, the design's small-request case.
void BM_StatusRowsRequest(benchmark::State& state) {
  const Node& node = NodeFor(0, static_cast<int>(state.range(0)));
  Request(state, node, Named("show_status_extended"));
}
BENCHMARK(BM_StatusRowsRequest)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// The table scraper alone on 10,000 tables: 50,000 series.
void BM_TablesRequest(benchmark::State& state) {
  const Node& node = NodeFor(static_cast<int>(state.range(0)), 1000);
  Request(state, node, Named("info_schema.tables"));
}
BENCHMARK(BM_TablesRequest)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every default scraper of a master aggregator: 10,000 tables with their
// statistics and 1,000 status rows.
void BM_MasterRequest(benchmark::State& state) {
  const Node& node = NodeFor(static_cast<int>(state.range(0)), 1000);
  Request(state, node, DefaultScrapersFor(tarnix::kRoleMasterAggregator));
}
BENCHMARK(BM_MasterRequest)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
