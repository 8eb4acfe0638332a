// Shared pieces of the exporter's integration tests.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "simnode/simnode.h"

namespace exporter_test {

inline constexpr char kUser[] = "exporter";
inline constexpr char kPassword[] = "pw-Secret#1";

inline std::string DsnFor(int port) {
  return std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" + std::to_string(port) +
         ")/information_schema";
}

inline simnode::Response TextResult(std::vector<std::string> columns,
                                    std::vector<simnode::Row> rows) {
  std::vector<simnode::Column> cols;
  for (auto& c : columns) cols.push_back({c, simnode::ColumnType::kVarString});
  return simnode::Response::ResultSet(std::move(cols), std::move(rows));
}

// A node that answers the exporter's role and cluster-id statements.
inline simnode::Scenario RoleScenario(std::optional<std::string> master, std::string port,
                                      std::string cluster_id = "42") {
  simnode::Scenario s(kUser, kPassword);
  s.AddExact("select IFNULL(@@master_aggregator, ''), @@port",
             TextResult({"IFNULL(@@master_aggregator, '')", "@@port"}, {{master.value_or(""), port}}));
  s.AddExact("select @@master_aggregator, @@port",
             TextResult({"@@master_aggregator", "@@port"}, {{master, port}}));
  s.AddExact("show cluster id", TextResult({"Cluster Id"}, {{cluster_id}}));
  return s;
}

// Descriptors process `pid` holds open now, or -1.
inline int CountFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The value of the series `series` (name plus label text exactly as
// written, e.g. `tarnix_up` or `x{a="b"}`) in a text exposition, if present.
inline std::optional<double> SeriesValue(const std::string& body, const std::string& series) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// Every line of a text exposition that starts with `prefix`.
inline std::vector<std::string> LinesWithPrefix(const std::string& body, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace exporter_test
