// A large master aggregator for benchmarks: `tables` tables spread over
// schemas of 1,000, one table-statistics row per table, and `status_rows`
// numeric rows from SHOW STATUS EXTENDED, beside small answers for every
// other default scraper and the role, cluster-id and ping steps.
#pragma once

#include <string>

namespace bench {

struct BigScenarioSize {
  int tables = 10000;
  int status_rows = 1000;
  bool table_statistics = true;
};

// The scenario as JSON text in the simulated node's file format.
std::string BigScenarioJson(const BigScenarioSize& size, const std::string& user,
                            const std::string& password);

}  // namespace bench
