// Prints the README's table of the metrics the exporter serves: name, type,
// labels, the scraper that makes them and the roles it runs on. Nothing is
// written by hand: the exporter itself runs in front of a simulated node of
// each role (the scenario files of the folder given), every scraper is asked
// for alone with collect[], and its families are what that answer holds
// beyond the answer of no scraper. The roles are the scrapers' own
// RunOnRole. So the table changes with the code, and tests/kit's
// check_metrics_reference.sh fails while the README says otherwise.
//   tarnix_metrics_reference <scenario folder>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "simnode/scenario.h"
#include "simnode/server.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/events.h"
#include "tarnix_exporter/collector/metric_values.h"
#include "tarnix_exporter/role.h"
#include "tests/harness/harness.h"

namespace {

using tarnix::collector::ScraperPtr;

struct Family {
  std::string type;
  std::set<std::string> labels;
};
using Families = std::map<std::string, Family>;

// The families of a text exposition: their types, and the label names
// their samples carry (a histogram's or summary's le and quantile are part
// of the type, not labels an operator selects by).
Families ParseExposition(const std::string& text) {
  Families families;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      families[name].type = type;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t brace = line.find('{');
    std::string name = line.substr(0, std::min(brace, line.find(' ')));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (!families.count(name) && name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
        name.resize(name.size() - s.size());
    }
    if (brace == std::string::npos) continue;
    // Label values are quoted and may hold any character: skip them whole.
    size_t at = brace + 1;
    while (at < line.size() && line[at] != '}') {
      const size_t eq = line.find('=', at);
      if (eq == std::string::npos) break;
      const std::string label = line.substr(at, eq - at);
      if (label != "le" && label != "quantile") families[name].labels.insert(label);
      at = eq + 2;  // past ="
      while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
      at += 1;  // past the closing quote
      if (at < line.size() && line[at] == ',') ++at;
    }
  }
  return families;
}

// A scraper that names its series after the node's data: one row that says
// how, instead of one per name the simulated node happens to hold.
std::string PatternOf(const tarnix::collector::Scraper& scraper) {
  if (auto* query = dynamic_cast<const tarnix::collector::ScrapeMetricQuery*>(&scraper))
    return "tarnix_" + query->subsystem + "_<variable>";
  if (dynamic_cast<const tarnix::collector::ScrapeEvents*>(&scraper)) return "tarnix_event_<event type>_<severity>";
  return "";
}

struct Row {
  std::string type;
  std::set<std::string> labels;
  std::set<std::string> roles;
};

struct Node {
  const char* role;
  const char* scenario;
  tarnix::Role bit;
};
constexpr Node kNodes[] = {{"ma", "master.json", tarnix::kRoleMasterAggregator},
                           {"ca", "child.json", tarnix::kRoleChildAggregator},
                           {"leaf", "leaf.json", tarnix::kRoleLeaf}};

std::string Join(const std::set<std::string>& items, const std::string& sep, const std::string& quote) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : sep) + quote + item + quote;
  return out;
}

int Run(const std::string& scenario_dir) {
  const auto registry = tarnix::collector::ScraperRegistry();
  // (scraper column, metric) -> row; the scraper column orders the table.
  std::map<std::pair<size_t, std::string>, Row> rows;
  std::vector<std::string> scraper_column = {"(always)"};
  for (const auto& [scraper, on] : registry) scraper_column.push_back("collect." + scraper->Name());

  for (const Node& node : kNodes) {
    auto scenario = simnode::Scenario::LoadFile(scenario_dir + "/" + node.scenario);
    if (!scenario.ok()) {
      std::cerr << scenario.error().message() << "\n";
      return 1;
    }
    simnode::Server server(*scenario);
    if (platform::Error err = server.Start(); !err.ok()) {
      std::cerr << "simulated node: " << err.message() << "\n";
      return 1;
    }
    std::vector<std::string> args;
    for (const auto& [scraper, on] : registry)
      if (!on) args.push_back("--collect." + scraper->Name());
    harness::ExporterProcess exporter;
    const std::string dsn = scenario->user() + ":" + scenario->password() + "@tcp(127.0.0.1:" +
                            std::to_string(server.port()) + ")/information_schema";
    if (!exporter.Start(args, {{"DATA_SOURCE_NAME", dsn}})) {
      std::cerr << "the exporter did not start: " << exporter.Stderr() << "\n";
      return 1;
    }
    auto scrape = [&](const std::string& collect, Families* out) {
      auto r = harness::HttpGet(exporter.port(), "/metrics?collect[]=" + collect);
      if (r.status != 200) {
        std::cerr << "/metrics?collect[]=" << collect << ": " << r.status << " " << r.error << r.body << "\n";
        return false;
      }
      *out = ParseExposition(r.body);
      return true;
    };
    // Twice: the first answer lacks the HTTP series of its own request.
    Families base;
    if (!scrape("none", &base) || !scrape("none", &base)) return 1;
    for (const auto& [name, family] : base) {
      Row& row = rows[{0, name}];
      row.type = family.type;
      row.labels.insert(family.labels.begin(), family.labels.end());
      row.roles.insert(node.role);
    }
    for (size_t i = 0; i < registry.size(); ++i) {
      const tarnix::collector::Scraper& scraper = *registry[i].first;
      if (!scraper.RunOnRole(node.bit)) continue;
      Families got;
      if (!scrape(scraper.Name(), &got)) return 1;
      const std::string pattern = PatternOf(scraper);
      for (const auto& [name, family] : got) {
        if (base.count(name)) continue;
        Row& row = rows[{i + 1, pattern.empty() ? name : pattern}];
        row.type = family.type;
        row.labels.insert(family.labels.begin(), family.labels.end());
        row.roles.insert(node.role);
      }
    }
  }

  std::cout << "| metric | type | labels | scraper | roles |\n|---|---|---|---|---|\n";
  for (const auto& [key, row] : rows) {
    std::string roles;  // in the order of kNodes
    for (const Node& node : kNodes)
      if (row.roles.count(node.role)) roles += (roles.empty() ? "" : ", ") + std::string(node.role);
    std::cout << "| `" << key.second << "` | " << row.type << " | " << Join(row.labels, ", ", "`") << " | "
              << scraper_column[key.first] << " | " << (row.roles.size() == std::size(kNodes) ? "all" : roles)
              << " |\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <scenario folder, e.g. tests/scenarios>\n";
    return 2;
  }
  return Run(argv[1]);
}
