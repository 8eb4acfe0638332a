// A simulated node on loopback for the sampler tests, and small helpers to
// drive handlers and samplers without a network listener.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "simnode/simnode.h"

namespace sampler_test {

constexpr char kUser[] = "exporter";
constexpr char kPassword[] = "sampler-pw";

class Node {
 public:
  explicit Node(simnode::Scenario scenario) : server_(std::move(scenario)) {
    platform::Error err = server_.Start();
    EXPECT_TRUE(err.ok()) << err.message();
  }
  std::string Dsn() const {
    return std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" + std::to_string(server_.port()) + ")/";
  }
  simnode::Server& server() { return server_; }

  // Every statement received, as sent.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const auto& s : server_.Statements()) out.push_back(s.text);
    return out;
  }
  // The statements minus the driver's own SET statements.
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (auto& s : Statements()) {
      if (s.rfind("SET ", 0) != 0 && s.rfind("set ", 0) != 0) out.push_back(s);
    }
    return out;
  }

 private:
  simnode::Server server_;
};

inline simnode::Scenario NewScenario() { return simnode::Scenario(kUser, kPassword); }

inline std::vector<simnode::Column> Columns(const std::vector<std::string>& names) {
  std::vector<simnode::Column> cols;
  for (const auto& n : names) cols.push_back(simnode::Column{n, simnode::ColumnType::kVarString});
  return cols;
}

inline simnode::Response Result(const std::vector<std::string>& names, std::vector<simnode::Row> rows) {
  return simnode::Response::ResultSet(Columns(names), std::move(rows));
}

inline platform::http::Request RequestWithQuery(std::string raw_query) {
  platform::http::Request r;
  r.method = "GET";
  r.path = "/samples";
  r.raw_query = std::move(raw_query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  r.proto = "HTTP/1.1";
  return r;
}

// Splits a body into its lines, each without its line feed.
inline std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace sampler_test
