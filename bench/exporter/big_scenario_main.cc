// Writes the benchmark's large master scenario to standard output.
//   big_scenario [TABLES [STATUS_ROWS [USER PASSWORD]]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "big_scenario.h"

int main(int argc, char** argv) {
  bench::BigScenarioSize size;
  if (argc > 1) size.tables = std::atoi(argv[1]);
  if (argc > 2) size.status_rows = std::atoi(argv[2]);
  std::string user = argc > 4 ? argv[3] : "exporter";
  std::string password = argc > 4 ? argv[4] : "bench-password";
  std::string json = bench::BigScenarioJson(size, user, password);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
