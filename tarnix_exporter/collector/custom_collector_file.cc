#include "tarnix_exporter/collector/custom_collector_file.h"

#include <glob.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "platform/base/duration.h"
#include "platform/base/file.h"
#include "platform/metrics/desc.h"
#include "platform/sql/read_only.h"

namespace tarnix::collector {

namespace {

namespace metrics = platform::metrics;
using platform::Error;
using platform::Result;

// A collector file is a few dozen lines; anything larger is a wrong file.
constexpr size_t kMaxFileBytes = 1 << 20;

// Collector and query names: they become part of a scraper's name.
bool IsPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Reads one file's YAML, naming the file, the line and the key in errors.
class FileReader {
 public:
  explicit FileReader(const std::string& path) : path_(path) {}

  Error Fail(const YAML::Node& node, const std::string& key, const std::string& what) const {
    return Error(path_ + Line(node) + ": " + key + ": " + what);
  }
  static std::string Line(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null() || mark.line < 0) return "";
    return ": line " + std::to_string(mark.line + 1);
  }
  static int LineNumber(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() || mark.line < 0 ? 0 : mark.line + 1;
  }

  // Calls visit(name, value) per entry of a map, in file order, refusing a
  // key given twice.
  template <class Visit>
  Error ForEachEntry(const std::string& key, const YAML::Node& node, Visit visit) const {
    if (!node.IsMap()) return Fail(node, key, "must be a map of keys to values");
    std::set<std::string> seen;
    for (const auto& entry : node) {
      const YAML::Node k = entry.first;
      const YAML::Node v = entry.second;
      const std::string child = key.empty() ? k.Scalar() : key + "." + k.Scalar();
      if (!k.IsScalar()) return Fail(k, key, "every key must be a single word");
      if (!seen.insert(k.Scalar()).second) return Fail(k, child, "appears twice");
      if (Error e = visit(k.Scalar(), child, v); !e.ok()) return e;
    }
    return Error();
  }

  Result<std::string> Scalar(const std::string& key, const YAML::Node& node) const {
    if (!node.IsScalar()) return Fail(node, key, "must be a single value");
    return node.Scalar();
  }

  Result<std::vector<std::string>> List(const std::string& key, const YAML::Node& node) const {
    if (!node.IsSequence()) return Fail(node, key, "must be a list");
    std::vector<std::string> out;
    for (const YAML::Node& item : node) {
      if (!item.IsScalar()) return Fail(item, key, "every entry must be a single value");
      out.push_back(item.Scalar());
    }
    return out;
  }

  Result<std::chrono::milliseconds> Duration(const std::string& key, const YAML::Node& node) const {
    auto text = Scalar(key, node);
    if (!text.ok()) return text.error();
    auto d = platform::ParseDuration(*text);
    if (!d.ok()) return Fail(node, key, d.error().message());
    return *d;
  }

  const std::string& path() const { return path_; }

 private:
  const std::string& path_;
};

// Names the exporter serves itself or Prometheus adds to every target: a
// custom metric must not be mistaken for one of them.
Error CheckMetricName(const std::string& name) {
  if (!metrics::IsValidMetricName(name)) {
    return Error("\"" + name + "\" is not a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*)");
  }
  for (std::string_view prefix : {"tarnix_", "process_", "runtime_", "http_", "scrape_"}) {
    if (name.rfind(prefix, 0) == 0) {
      return Error("\"" + name + "\" begins with " + std::string(prefix) +
                   ", which the exporter or Prometheus uses for its own metrics");
    }
  }
  if (name == "up") return Error("\"up\" is the metric Prometheus adds to every target");
  return Error();
}

Error CheckLabelName(const std::string& name, std::set<std::string>* taken) {
  if (!metrics::IsValidLabelName(name)) {
    return Error("\"" + name + "\" is not a valid label name ([a-zA-Z_][a-zA-Z0-9_]*, not beginning with __)");
  }
  if (!taken->insert(name).second) return Error("label \"" + name + "\" is given twice");
  return Error();
}

size_t AddQuery(CustomCollectorDef* def, std::string name, std::string sql) {
  for (size_t i = 0; i < def->queries.size(); ++i) {
    if (def->queries[i].sql == sql) {
      if (def->queries[i].name.empty()) def->queries[i].name = std::move(name);
      return i;
    }
  }
  def->queries.push_back({std::move(name), std::move(sql)});
  return def->queries.size() - 1;
}

// The statement as sent: checked, without a final ";".
Result<std::string> ReadStatement(const FileReader& file, const std::string& key, const YAML::Node& node) {
  auto text = file.Scalar(key, node);
  if (!text.ok()) return text.error();
  size_t end = 0;
  if (Error e = platform::sql::CheckReadOnlyStatementAt(*text, &end); !e.ok()) {
    return file.Fail(node, key, "refused: " + e.message());
  }
  return text->substr(0, end);
}

// A true/false key whose either value changes nothing here: every
// statement is sent as text, never prepared, so no_prepared_statement holds
// whatever it says. Only a value that is no boolean is refused.
Error CheckFlag(const FileReader& file, const std::string& key, const YAML::Node& node) {
  auto text = file.Scalar(key, node);
  if (!text.ok()) return text.error();
  bool unused = false;
  if (!YAML::convert<bool>::decode(node, unused)) {
    return file.Fail(node, key, "\"" + *text + "\" is not true or false");
  }
  return Error();
}

struct MetricLines {
  std::string name;
  int line = 0;
};

Error ParseMetric(const FileReader& file, const std::string& key, const YAML::Node& node,
                  const std::map<std::string, std::string>& named_queries, CustomCollectorDef* def,
                  std::vector<MetricLines>* lines) {
  CustomMetric m;
  std::string help;
  std::map<std::string, std::string> static_labels;
  std::optional<std::string> query, query_ref;
  bool has_name = false, has_type = false, has_help = false, has_values = false;
  YAML::Node name_node, query_node;
  static constexpr std::string_view kKnown =
      "metric_name, type, help, key_labels, static_labels, value_label, values, static_value, timestamp_value, "
      "query, query_ref, no_prepared_statement";
  Error e = file.ForEachEntry(key, node, [&](const std::string& name, const std::string& child,
                                             const YAML::Node& value) -> Error {
    if (name == "metric_name") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      if (Error bad = CheckMetricName(*text); !bad.ok()) return file.Fail(value, child, bad.message());
      m.name = *text;
      has_name = true;
      name_node = value;
    } else if (name == "type") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      if (*text == "gauge") {
        m.type = metrics::ValueType::kGauge;
      } else if (*text == "counter") {
        m.type = metrics::ValueType::kCounter;
      } else if (*text == "untyped") {
        m.type = metrics::ValueType::kUntyped;
      } else {
        return file.Fail(value, child, "\"" + *text + "\" is no type; use gauge, counter or untyped");
      }
      has_type = true;
    } else if (name == "help") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      help = *text;
      has_help = true;
    } else if (name == "key_labels") {
      auto list = file.List(child, value);
      if (!list.ok()) return list.error();
      m.key_labels = std::move(*list);
    } else if (name == "static_labels") {
      return file.ForEachEntry(child, value, [&](const std::string& label, const std::string& label_key,
                                                 const YAML::Node& label_value) -> Error {
        auto text = file.Scalar(label_key, label_value);
        if (!text.ok()) return text.error();
        static_labels[label] = *text;
        return Error();
      });
    } else if (name == "value_label") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      m.value_label = *text;
    } else if (name == "values") {
      auto list = file.List(child, value);
      if (!list.ok()) return list.error();
      std::set<std::string> seen;
      for (const std::string& column : *list) {
        if (!seen.insert(column).second) return file.Fail(value, child, "column \"" + column + "\" is given twice");
      }
      m.values = std::move(*list);
      has_values = true;
    } else if (name == "static_value") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      double v = 0;
      auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
      if (ec != std::errc() || ptr != text->data() + text->size()) {
        return file.Fail(value, child, "\"" + *text + "\" is not a number");
      }
      m.static_value = v;
    } else if (name == "timestamp_value") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      m.timestamp_value = *text;
    } else if (name == "no_prepared_statement") {
      return CheckFlag(file, child, value);
    } else if (name == "query") {
      auto sql = ReadStatement(file, child, value);
      if (!sql.ok()) return sql.error();
      query = *sql;
      query_node = value;
    } else if (name == "query_ref") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      if (named_queries.count(*text) == 0) {
        return file.Fail(value, child, "no query in queries is named \"" + *text + "\"");
      }
      query_ref = *text;
    } else {
      return file.Fail(value, child, "unknown key; known here: " + std::string(kKnown));
    }
    return Error();
  });
  if (!e.ok()) return e;

  if (!has_name) return file.Fail(node, key, "metric_name is missing");
  const std::string where = key + " (" + m.name + ")";
  if (!has_type) return file.Fail(node, where, "type is missing (gauge, counter or untyped)");
  if (!has_help) return file.Fail(node, where, "help is missing");
  if (query.has_value() == query_ref.has_value()) {
    return file.Fail(node, where, "give either query or query_ref");
  }
  if (m.static_value.has_value()) {
    if (has_values) return file.Fail(node, where, "give either values or static_value");
    if (!m.value_label.empty()) return file.Fail(node, where, "value_label needs value columns, not static_value");
  } else {
    if (m.values.empty()) return file.Fail(node, where, "values is missing: name the value column(s), or give static_value");
    if (m.values.size() > 1 && m.value_label.empty()) {
      return file.Fail(node, where, "several values need value_label, the label whose value names the column");
    }
  }
  std::set<std::string> labels;
  std::vector<std::string> variable = m.key_labels;
  for (const std::string& label : m.key_labels) {
    if (Error bad = CheckLabelName(label, &labels); !bad.ok()) return file.Fail(node, where + ".key_labels", bad.message());
  }
  if (!m.value_label.empty()) {
    if (Error bad = CheckLabelName(m.value_label, &labels); !bad.ok()) {
      return file.Fail(node, where + ".value_label", bad.message());
    }
    variable.push_back(m.value_label);
  }
  for (const auto& [label, unused] : static_labels) {
    if (Error bad = CheckLabelName(label, &labels); !bad.ok()) {
      return file.Fail(node, where + ".static_labels", bad.message());
    }
  }
  m.desc = metrics::Desc::New(m.name, help, std::move(variable), std::move(static_labels));
  if (!m.desc->error().ok()) return file.Fail(node, where, m.desc->error().message());
  for (const MetricLines& other : *lines) {
    if (other.name == m.name) {
      return file.Fail(name_node, where + ".metric_name",
                       "\"" + m.name + "\" is defined twice in this file (also at line " +
                           std::to_string(other.line) + ")");
    }
  }
  lines->push_back({m.name, FileReader::LineNumber(name_node)});
  m.query = query ? AddQuery(def, "", *query) : AddQuery(def, *query_ref, named_queries.at(*query_ref));
  def->metrics.push_back(std::move(m));
  return Error();
}

Result<CustomCollectorDef> ParseRoot(const FileReader& file, const YAML::Node& root,
                                     std::vector<MetricLines>* lines, int* name_line) {
  CustomCollectorDef def;
  def.file = file.path();
  if (!root.IsMap()) return file.Fail(root, "(top)", "must be a map with collector_name and metrics");
  YAML::Node metrics_node, queries_node;
  bool has_name = false;
  static constexpr std::string_view kKnown =
      "collector_name, min_interval, metrics, queries, roles, timeout, max_series";
  Error e = file.ForEachEntry("", root, [&](const std::string& name, const std::string& child,
                                            const YAML::Node& value) -> Error {
    if (name == "collector_name") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      if (!IsPlainName(*text)) {
        return file.Fail(value, child, "\"" + *text + "\" is not a valid collector name ([a-zA-Z0-9_]+)");
      }
      def.collector_name = *text;
      *name_line = FileReader::LineNumber(value);
      has_name = true;
    } else if (name == "min_interval") {
      auto d = file.Duration(child, value);
      if (!d.ok()) return d.error();
      def.min_interval = *d;
    } else if (name == "timeout") {
      auto d = file.Duration(child, value);
      if (!d.ok()) return d.error();
      if (d->count() <= 0) return file.Fail(value, child, "must be above 0");
      def.timeout = *d;
    } else if (name == "max_series") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
      if (ec != std::errc() || ptr != text->data() + text->size() || n == 0) {
        return file.Fail(value, child, "\"" + *text + "\" is not a whole number above 0");
      }
      def.max_series = n;
    } else if (name == "roles") {
      auto list = file.List(child, value);
      if (!list.ok()) return list.error();
      if (list->empty()) return file.Fail(value, child, "names no role; use ma, ca and/or leaf");
      Role roles = 0;
      for (const std::string& role : *list) {
        const Role r = role == "ma" ? kRoleMasterAggregator
                       : role == "ca" ? kRoleChildAggregator
                       : role == "leaf" ? kRoleLeaf
                                        : kRoleUnknown;
        if (r == kRoleUnknown) return file.Fail(value, child, "\"" + role + "\" is no role; use ma, ca or leaf");
        if ((roles & r) != 0) return file.Fail(value, child, "\"" + role + "\" is given twice");
        roles |= r;
      }
      def.roles = roles;
    } else if (name == "metrics") {
      metrics_node = value;
    } else if (name == "queries") {
      queries_node = value;
    } else {
      return file.Fail(value, child, "unknown key; known here: " + std::string(kKnown));
    }
    return Error();
  });
  if (!e.ok()) return e;
  if (!has_name) return file.Fail(root, "collector_name", "is missing");

  std::map<std::string, std::string> named;
  if (queries_node.IsDefined() && !queries_node.IsNull()) {
    if (!queries_node.IsSequence()) return file.Fail(queries_node, "queries", "must be a list");
    for (size_t i = 0; i < queries_node.size(); ++i) {
      const std::string key = "queries[" + std::to_string(i) + "]";
      std::optional<std::string> query_name, sql;
      YAML::Node name_node;
      Error qe = file.ForEachEntry(key, queries_node[i], [&](const std::string& name, const std::string& child,
                                                              const YAML::Node& value) -> Error {
        if (name == "query_name") {
          auto text = file.Scalar(child, value);
          if (!text.ok()) return text.error();
          if (!IsPlainName(*text)) return file.Fail(value, child, "\"" + *text + "\" is not a valid query name ([a-zA-Z0-9_]+)");
          query_name = *text;
          name_node = value;
        } else if (name == "query") {
          auto statement = ReadStatement(file, child, value);
          if (!statement.ok()) return statement.error();
          sql = *statement;
        } else if (name == "no_prepared_statement") {
          return CheckFlag(file, child, value);
        } else {
          return file.Fail(value, child, "unknown key; known here: query_name, query, no_prepared_statement");
        }
        return Error();
      });
      if (!qe.ok()) return qe;
      if (!query_name) return file.Fail(queries_node[i], key, "query_name is missing");
      if (!sql) return file.Fail(queries_node[i], key, "query is missing");
      if (!named.emplace(*query_name, *sql).second) {
        return file.Fail(name_node, key + ".query_name", "\"" + *query_name + "\" is given twice");
      }
    }
  }

  if (!metrics_node.IsDefined() || metrics_node.IsNull()) return file.Fail(root, "metrics", "is missing");
  if (!metrics_node.IsSequence() || metrics_node.size() == 0) {
    return file.Fail(metrics_node, "metrics", "must be a list of at least one metric");
  }
  for (size_t i = 0; i < metrics_node.size(); ++i) {
    if (Error me = ParseMetric(file, "metrics[" + std::to_string(i) + "]", metrics_node[i], named, &def, lines);
        !me.ok()) {
      return me;
    }
  }
  return def;
}

// A parsed file with the lines that cross-file checks name.
struct ParsedFile {
  CustomCollectorDef def;
  int name_line = 0;
  std::vector<MetricLines> metric_lines;
};

Result<ParsedFile> ParseFile(std::string_view text, const std::string& path) {
  if (text.size() > kMaxFileBytes) {
    return Error(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes; is this the right file?");
  }
  ParsedFile parsed;
  FileReader file(path);
  // The YAML library reports through exceptions; none may leave the loader.
  try {
    auto def = ParseRoot(file, YAML::Load(std::string(text)), &parsed.metric_lines, &parsed.name_line);
    if (!def.ok()) return def.error();
    parsed.def = std::move(def).value();
  } catch (const YAML::Exception& e) {
    const std::string where = e.mark.is_null() ? "" : ": line " + std::to_string(e.mark.line + 1);
    return Error(path + where + ": not valid YAML: " + e.msg);
  } catch (const std::exception& e) {
    return Error(path + ": not valid YAML: " + e.what());
  }
  return parsed;
}

}  // namespace

Result<CustomCollectorDef> ParseCollectorFile(std::string_view text, const std::string& path) {
  auto parsed = ParseFile(text, path);
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed->def);
}

Result<std::vector<std::string>> GlobCollectorFiles(const std::vector<std::string>& globs) {
  std::set<std::string> paths;
  for (const std::string& pattern : globs) {
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) paths.insert(g.gl_pathv[i]);
    }
    globfree(&g);
    if (rc == GLOB_NOSPACE || rc == GLOB_ABORTED) {
      return Error("--collect.custom.files " + pattern + ": cannot read the folder it names");
    }
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}

Result<std::vector<std::pair<std::string, CustomScraperPtr>>> LoadCollectorFiles(
    const std::vector<std::string>& globs) {
  auto paths = GlobCollectorFiles(globs);
  if (!paths.ok()) return paths.error();
  std::vector<std::pair<std::string, CustomScraperPtr>> loaded;
  struct Origin {
    std::string file;
    int line;
  };
  std::map<std::string, Origin> collectors, metric_names;
  for (const std::string& path : *paths) {
    auto text = platform::ReadFile(path);
    if (!text.ok()) return text.error();
    auto parsed = ParseFile(*text, path);
    if (!parsed.ok()) return parsed.error();
    const CustomCollectorDef& def = parsed->def;
    if (auto [it, added] = collectors.emplace(def.collector_name, Origin{path, parsed->name_line}); !added) {
      return Error(path + ": line " + std::to_string(parsed->name_line) + ": collector_name: \"" +
                   def.collector_name + "\" is also the collector of " + it->second.file + " (line " +
                   std::to_string(it->second.line) + ")");
    }
    for (const MetricLines& m : parsed->metric_lines) {
      if (auto [it, added] = metric_names.emplace(m.name, Origin{path, m.line}); !added) {
        return Error(path + ": line " + std::to_string(m.line) + ": metric_name: \"" + m.name +
                     "\" is also defined in " + it->second.file + " (line " + std::to_string(it->second.line) + ")");
      }
    }
    loaded.emplace_back(std::move(*text), std::make_shared<const CustomScraper>(std::move(parsed->def)));
  }
  return loaded;
}

}  // namespace tarnix::collector
