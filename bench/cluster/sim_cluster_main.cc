// Runs a simulated cluster in one process for the probe benchmark: a master
// aggregator, one child aggregator and leaves, each on a loopback port of
// its own. Prints "node TYPE PORT" for every node and then "ready" on
// standard output. SIGUSR1 prints "open connections: N" (all nodes
// together); SIGTERM or SIGINT stop it.
//
//   sim_cluster NODES [SCENARIO_DIR]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/cluster/sim_cluster.h"

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string dir = argc > 2 ? argv[2] : TARNIX_SCENARIO_DIR;
  if (nodes < 2) {
    std::fprintf(stderr, "usage: sim_cluster NODES [SCENARIO_DIR] (NODES >= 2)\n");
    return 2;
  }
  // Blocked before any server thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cluster = sim_cluster::SimCluster::Start(dir, 1, nodes - 2, /*record_statements=*/false);
  if (!cluster.ok()) {
    std::fprintf(stderr, "sim_cluster: %s\n", cluster.error().message().c_str());
    return 1;
  }
  for (const sim_cluster::Node& node : (*cluster)->nodes()) {
    std::printf("node %s %d\n", node.type.c_str(), node.port());
  }
  std::printf("user %s\npassword %s\nready\n", (*cluster)->user().c_str(),
              (*cluster)->password().c_str());
  std::fflush(stdout);
  while (true) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) break;
    std::printf("open connections: %d\n", (*cluster)->OpenConnections());
    std::fflush(stdout);
  }
  return 0;
}
