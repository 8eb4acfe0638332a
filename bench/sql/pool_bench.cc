#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/sql/pool.h"
#include "simnode/simnode.h"

namespace {

using platform::sql::Pool;
using platform::sql::Rows;

// One node for every benchmark: a status-like result of 2,000 rows, a
// one-row result and a statement that never answers.
struct Node {
  Node() {
    simnode::Scenario s("bench", "bench");
    std::vector<simnode::Row> rows;
    for (int i = 0; i < 2000; ++i) rows.push_back({"Variable_" + std::to_string(i), std::to_string(i * 7)});
    s.AddExact("SHOW GLOBAL STATUS", simnode::Response::ResultSet({{"Variable_name"}, {"Value"}}, rows));
    s.AddExact("SELECT 1", simnode::Response::ResultSet({{"1"}}, {{"1"}}));
    simnode::Response hang = simnode::Response::ResultSet({{"x"}}, {{"1"}});
    hang.hang = true;
    s.AddExact("SELECT hang", hang);
    simnode::ServerOptions options;
    options.record_statements = false;
    server = std::make_unique<simnode::Server>(std::move(s), options);
    (void)server->Start();  // a failed start shows as errors in every benchmark
    pool = *Pool::Open("bench:bench@tcp(127.0.0.1:" + std::to_string(server->port()) + ")/db");
    pool->SetMaxIdleConns(1);
  }
  std::unique_ptr<simnode::Server> server;
  std::shared_ptr<Pool> pool;
};

Node& TheNode() {
  static Node* node = new Node();
  return *node;
}

// arg 0: no deadline; 1: a deadline far away (the per-call cost of having one).
void BM_QueryAndRead(benchmark::State& state, const char* sql) {
  Pool& pool = *TheNode().pool;
  int64_t rows_read = 0;
  for (auto _ : state) {
    platform::Deadline deadline =
        state.range(0) ? platform::Deadline::After(std::chrono::seconds(30)) : platform::Deadline();
    platform::Result<Rows> rows = pool.Query(sql, deadline);
    if (!rows.ok()) {
      state.SkipWithError(rows.error().message().c_str());
      return;
    }
    while (rows->Next()) benchmark::DoNotOptimize(rows->Raw(rows->ColumnCount() - 1));
    rows_read += 1;
  }
  state.SetItemsProcessed(rows_read);
}
BENCHMARK_CAPTURE(BM_QueryAndRead, status_2000_rows, "SHOW GLOBAL STATUS")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_QueryAndRead, select_1, "SELECT 1")->Arg(0)->Arg(1);

// Time from the deadline to the return of a statement the node holds: the
// socket cut, a new connection and its login, and the KILL QUERY.
void BM_AbandonAtDeadline(benchmark::State& state) {
  Pool& pool = *TheNode().pool;
  for (auto _ : state) {
    platform::Deadline deadline = platform::Deadline::After(std::chrono::milliseconds(5));
    platform::Result<Rows> rows = pool.Query("SELECT hang", deadline);
    auto late = std::chrono::steady_clock::now() - deadline.when();
    if (rows.ok() || !platform::IsDeadlineExceeded(rows.error())) {
      state.SkipWithError("the hung statement did not end at its deadline");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(late).count());
  }
}
BENCHMARK(BM_AbandonAtDeadline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
