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

// `text` read whole as a number of type T, into `*out`.
template <class T>
bool ParseWhole(const std::string& text, T* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

struct MetricLines {
  std::string name;
  int line = 0;
};

// The value of a key that holds one value, into `out`.
Error ScalarInto(const FileReader& file, const std::string& key, const YAML::Node& node, std::string* out) {
  auto text = file.Scalar(key, node);
  if (!text.ok()) return text.error();
  *out = std::move(*text);
  return Error();
}

// One entry of metrics: its keys read one at a time (Key), then checked
// together and added to the collector (Finish, once).
class MetricReader {
 public:
  MetricReader(const FileReader& file, const std::map<std::string, std::string>& named_queries)
      : file_(file), named_queries_(named_queries) {}

  Error Key(const std::string& name, const std::string& child, const YAML::Node& value);
  Error Finish(const std::string& key, const YAML::Node& node, CustomCollectorDef* def,
               std::vector<MetricLines>* lines);

 private:
  Error Name(const std::string& child, const YAML::Node& value);
  Error Type(const std::string& child, const YAML::Node& value);
  Error StaticLabels(const std::string& child, const YAML::Node& value);
  Error Values(const std::string& child, const YAML::Node& value);
  Error StaticValue(const std::string& child, const YAML::Node& value);
  Error Query(const std::string& child, const YAML::Node& value);
  Error QueryRef(const std::string& child, const YAML::Node& value);
  // The keys that must, or must not, come together. `where` names the metric.
  Error CheckComplete(const YAML::Node& node, const std::string& where) const;
  // The labels checked, then the metric's Desc made of them.
  Error MakeDesc(const YAML::Node& node, const std::string& where);

  const FileReader& file_;
  const std::map<std::string, std::string>& named_queries_;
  CustomMetric m_;
  std::string help_;
  std::map<std::string, std::string> static_labels_;
  std::optional<std::string> query_, query_ref_;
  bool has_name_ = false, has_type_ = false, has_help_ = false, has_values_ = false;
  YAML::Node name_node_;
};

Error MetricReader::Key(const std::string& name, const std::string& child, const YAML::Node& value) {
  static constexpr std::string_view kKnown =
      "metric_name, type, help, key_labels, static_labels, value_label, values, static_value, timestamp_value, "
      "query, query_ref, no_prepared_statement";
  if (name == "metric_name") return Name(child, value);
  if (name == "type") return Type(child, value);
  if (name == "help") {
    has_help_ = true;
    return ScalarInto(file_, child, value, &help_);
  }
  if (name == "key_labels") {
    auto list = file_.List(child, value);
    if (!list.ok()) return list.error();
    m_.key_labels = std::move(*list);
    return Error();
  }
  if (name == "static_labels") return StaticLabels(child, value);
  if (name == "value_label") return ScalarInto(file_, child, value, &m_.value_label);
  if (name == "values") return Values(child, value);
  if (name == "static_value") return StaticValue(child, value);
  if (name == "timestamp_value") return ScalarInto(file_, child, value, &m_.timestamp_value);
  if (name == "no_prepared_statement") return CheckFlag(file_, child, value);
  if (name == "query") return Query(child, value);
  if (name == "query_ref") return QueryRef(child, value);
  return file_.Fail(value, child, "unknown key; known here: " + std::string(kKnown));
}

Error MetricReader::Name(const std::string& child, const YAML::Node& value) {
  auto text = file_.Scalar(child, value);
  if (!text.ok()) return text.error();
  if (Error bad = CheckMetricName(*text); !bad.ok()) return file_.Fail(value, child, bad.message());
  m_.name = *text;
  has_name_ = true;
  name_node_ = value;
  return Error();
}

Error MetricReader::Type(const std::string& child, const YAML::Node& value) {
  auto text = file_.Scalar(child, value);
  if (!text.ok()) return text.error();
  if (*text == "gauge") {
    m_.type = metrics::ValueType::kGauge;
  } else if (*text == "counter") {
    m_.type = metrics::ValueType::kCounter;
  } else if (*text == "untyped") {
    m_.type = metrics::ValueType::kUntyped;
  } else {
    return file_.Fail(value, child, "\"" + *text + "\" is no type; use gauge, counter or untyped");
  }
  has_type_ = true;
  return Error();
}

Error MetricReader::StaticLabels(const std::string& child, const YAML::Node& value) {
  return file_.ForEachEntry(child, value, [this](const std::string& label, const std::string& label_key,
                                                 const YAML::Node& label_value) -> Error {
    return ScalarInto(file_, label_key, label_value, &static_labels_[label]);
  });
}

Error MetricReader::Values(const std::string& child, const YAML::Node& value) {
  auto list = file_.List(child, value);
  if (!list.ok()) return list.error();
  std::set<std::string> seen;
  for (const std::string& column : *list) {
    if (!seen.insert(column).second) return file_.Fail(value, child, "column \"" + column + "\" is given twice");
  }
  m_.values = std::move(*list);
  has_values_ = true;
  return Error();
}

Error MetricReader::StaticValue(const std::string& child, const YAML::Node& value) {
  auto text = file_.Scalar(child, value);
  if (!text.ok()) return text.error();
  double v = 0;
  if (!ParseWhole(*text, &v)) {
    return file_.Fail(value, child, "\"" + *text + "\" is not a number");
  }
  m_.static_value = v;
  return Error();
}

Error MetricReader::Query(const std::string& child, const YAML::Node& value) {
  auto sql = ReadStatement(file_, child, value);
  if (!sql.ok()) return sql.error();
  query_ = std::move(*sql);
  return Error();
}

Error MetricReader::QueryRef(const std::string& child, const YAML::Node& value) {
  auto text = file_.Scalar(child, value);
  if (!text.ok()) return text.error();
  if (named_queries_.count(*text) == 0) {
    return file_.Fail(value, child, "no query in queries is named \"" + *text + "\"");
  }
  query_ref_ = *text;
  return Error();
}

Error MetricReader::CheckComplete(const YAML::Node& node, const std::string& where) const {
  if (!has_type_) return file_.Fail(node, where, "type is missing (gauge, counter or untyped)");
  if (!has_help_) return file_.Fail(node, where, "help is missing");
  if (query_.has_value() == query_ref_.has_value()) {
    return file_.Fail(node, where, "give either query or query_ref");
  }
  if (m_.static_value.has_value()) {
    if (has_values_) return file_.Fail(node, where, "give either values or static_value");
    if (!m_.value_label.empty()) return file_.Fail(node, where, "value_label needs value columns, not static_value");
  } else {
    if (m_.values.empty()) {
      return file_.Fail(node, where, "values is missing: name the value column(s), or give static_value");
    }
    if (m_.values.size() > 1 && m_.value_label.empty()) {
      return file_.Fail(node, where, "several values need value_label, the label whose value names the column");
    }
  }
  return Error();
}

Error MetricReader::MakeDesc(const YAML::Node& node, const std::string& where) {
  std::set<std::string> labels;
  std::vector<std::string> variable = m_.key_labels;
  for (const std::string& label : m_.key_labels) {
    if (Error bad = CheckLabelName(label, &labels); !bad.ok()) {
      return file_.Fail(node, where + ".key_labels", bad.message());
    }
  }
  if (!m_.value_label.empty()) {
    if (Error bad = CheckLabelName(m_.value_label, &labels); !bad.ok()) {
      return file_.Fail(node, where + ".value_label", bad.message());
    }
    variable.push_back(m_.value_label);
  }
  for (const auto& [label, unused] : static_labels_) {
    if (Error bad = CheckLabelName(label, &labels); !bad.ok()) {
      return file_.Fail(node, where + ".static_labels", bad.message());
    }
  }
  m_.desc = metrics::Desc::New(m_.name, help_, std::move(variable), std::move(static_labels_));
  if (!m_.desc->error().ok()) return file_.Fail(node, where, m_.desc->error().message());
  return Error();
}

Error MetricReader::Finish(const std::string& key, const YAML::Node& node, CustomCollectorDef* def,
                           std::vector<MetricLines>* lines) {
  if (!has_name_) return file_.Fail(node, key, "metric_name is missing");
  const std::string where = key + " (" + m_.name + ")";
  if (Error e = CheckComplete(node, where); !e.ok()) return e;
  if (Error e = MakeDesc(node, where); !e.ok()) return e;
  for (const MetricLines& other : *lines) {
    if (other.name == m_.name) {
      return file_.Fail(name_node_, where + ".metric_name",
                        "\"" + m_.name + "\" is defined twice in this file (also at line " +
                            std::to_string(other.line) + ")");
    }
  }
  lines->push_back({m_.name, FileReader::LineNumber(name_node_)});
  m_.query = query_ ? AddQuery(def, "", *query_) : AddQuery(def, *query_ref_, named_queries_.at(*query_ref_));
  def->metrics.push_back(std::move(m_));
  return Error();
}

Error ParseMetric(const FileReader& file, const std::string& key, const YAML::Node& node,
                  const std::map<std::string, std::string>& named_queries, CustomCollectorDef* def,
                  std::vector<MetricLines>* lines) {
  MetricReader reader(file, named_queries);
  Error e = file.ForEachEntry(key, node, [&reader](const std::string& name, const std::string& child,
                                                   const YAML::Node& value) { return reader.Key(name, child, value); });
  if (!e.ok()) return e;
  return reader.Finish(key, node, def, lines);
}

// One entry of queries, into `named` by its query_name.
Error ParseNamedQuery(const FileReader& file, const std::string& key, const YAML::Node& node,
                      std::map<std::string, std::string>* named) {
  std::optional<std::string> query_name, sql;
  YAML::Node name_node;
  Error e = file.ForEachEntry(key, node, [&](const std::string& name, const std::string& child,
                                             const YAML::Node& value) -> Error {
    if (name == "query_name") {
      auto text = file.Scalar(child, value);
      if (!text.ok()) return text.error();
      if (!IsPlainName(*text)) {
        return file.Fail(value, child, "\"" + *text + "\" is not a valid query name ([a-zA-Z0-9_]+)");
      }
      query_name = *text;
      name_node = value;
      return Error();
    }
    if (name == "query") {
      auto statement = ReadStatement(file, child, value);
      if (!statement.ok()) return statement.error();
      sql = *statement;
      return Error();
    }
    if (name == "no_prepared_statement") return CheckFlag(file, child, value);
    return file.Fail(value, child, "unknown key; known here: query_name, query, no_prepared_statement");
  });
  if (!e.ok()) return e;
  if (!query_name) return file.Fail(node, key, "query_name is missing");
  if (!sql) return file.Fail(node, key, "query is missing");
  if (!named->emplace(*query_name, *sql).second) {
    return file.Fail(name_node, key + ".query_name", "\"" + *query_name + "\" is given twice");
  }
  return Error();
}

// The queries key, which may be left out: its statements by query_name.
Result<std::map<std::string, std::string>> ParseNamedQueries(const FileReader& file, YAML::Node queries) {
  std::map<std::string, std::string> named;
  if (!queries.IsDefined() || queries.IsNull()) return named;
  if (!queries.IsSequence()) return file.Fail(queries, "queries", "must be a list");
  for (size_t i = 0; i < queries.size(); ++i) {
    if (Error e = ParseNamedQuery(file, "queries[" + std::to_string(i) + "]", queries[i], &named); !e.ok()) return e;
  }
  return named;
}

// The roles key: a set of ma, ca and leaf, each once.
Result<RoleSet> ParseRoles(const FileReader& file, const std::string& child, const YAML::Node& value) {
  auto list = file.List(child, value);
  if (!list.ok()) return list.error();
  if (list->empty()) return file.Fail(value, child, "names no role; use ma, ca and/or leaf");
  RoleSet roles = 0;
  for (const std::string& role : *list) {
    const Role r = role == "ma" ? kRoleMasterAggregator
                   : role == "ca" ? kRoleChildAggregator
                   : role == "leaf" ? kRoleLeaf
                                    : kRoleUnknown;
    if (r == kRoleUnknown) return file.Fail(value, child, "\"" + role + "\" is no role; use ma, ca or leaf");
    if ((roles & r) != 0) return file.Fail(value, child, "\"" + role + "\" is given twice");
    roles |= r;
  }
  return roles;
}

// The top of a file: its keys read one at a time (Key), then its queries and
// metrics, which refer to one another (Finish, once).
class RootReader {
 public:
  explicit RootReader(const FileReader& file) : file_(file) { def_.file = file.path(); }

  Error Key(const std::string& name, const std::string& child, const YAML::Node& value);
  Result<CustomCollectorDef> Finish(const YAML::Node& root, std::vector<MetricLines>* lines);

  int name_line() const { return name_line_; }

 private:
  Error CollectorName(const std::string& child, const YAML::Node& value);
  Error Timeout(const std::string& child, const YAML::Node& value);
  Error MaxSeries(const std::string& child, const YAML::Node& value);

  const FileReader& file_;
  CustomCollectorDef def_;
  YAML::Node metrics_node_, queries_node_;
  bool has_name_ = false;
  int name_line_ = 0;
};

Error RootReader::Key(const std::string& name, const std::string& child, const YAML::Node& value) {
  static constexpr std::string_view kKnown =
      "collector_name, min_interval, metrics, queries, roles, timeout, max_series";
  if (name == "collector_name") return CollectorName(child, value);
  if (name == "min_interval") {
    auto d = file_.Duration(child, value);
    if (!d.ok()) return d.error();
    def_.min_interval = *d;
    return Error();
  }
  if (name == "timeout") return Timeout(child, value);
  if (name == "max_series") return MaxSeries(child, value);
  if (name == "roles") {
    auto roles = ParseRoles(file_, child, value);
    if (!roles.ok()) return roles.error();
    def_.roles = *roles;
    return Error();
  }
  if (name == "metrics") {
    metrics_node_ = value;
    return Error();
  }
  if (name == "queries") {
    queries_node_ = value;
    return Error();
  }
  return file_.Fail(value, child, "unknown key; known here: " + std::string(kKnown));
}

Error RootReader::CollectorName(const std::string& child, const YAML::Node& value) {
  auto text = file_.Scalar(child, value);
  if (!text.ok()) return text.error();
  if (!IsPlainName(*text)) {
    return file_.Fail(value, child, "\"" + *text + "\" is not a valid collector name ([a-zA-Z0-9_]+)");
  }
  def_.collector_name = *text;
  name_line_ = FileReader::LineNumber(value);
  has_name_ = true;
  return Error();
}

Error RootReader::Timeout(const std::string& child, const YAML::Node& value) {
  auto d = file_.Duration(child, value);
  if (!d.ok()) return d.error();
  if (d->count() <= 0) return file_.Fail(value, child, "must be above 0");
  def_.timeout = *d;
  return Error();
}

Error RootReader::MaxSeries(const std::string& child, const YAML::Node& value) {
  auto text = file_.Scalar(child, value);
  if (!text.ok()) return text.error();
  uint64_t n = 0;
  if (!ParseWhole(*text, &n) || n == 0) {
    return file_.Fail(value, child, "\"" + *text + "\" is not a whole number above 0");
  }
  def_.max_series = n;
  return Error();
}

Result<CustomCollectorDef> RootReader::Finish(const YAML::Node& root, std::vector<MetricLines>* lines) {
  if (!has_name_) return file_.Fail(root, "collector_name", "is missing");
  auto named = ParseNamedQueries(file_, queries_node_);
  if (!named.ok()) return named.error();
  if (!metrics_node_.IsDefined() || metrics_node_.IsNull()) return file_.Fail(root, "metrics", "is missing");
  if (!metrics_node_.IsSequence() || metrics_node_.size() == 0) {
    return file_.Fail(metrics_node_, "metrics", "must be a list of at least one metric");
  }
  for (size_t i = 0; i < metrics_node_.size(); ++i) {
    const std::string key = "metrics[" + std::to_string(i) + "]";
    if (Error e = ParseMetric(file_, key, metrics_node_[i], *named, &def_, lines); !e.ok()) return e;
  }
  return std::move(def_);
}

Result<CustomCollectorDef> ParseRoot(const FileReader& file, const YAML::Node& root,
                                     std::vector<MetricLines>* lines, int* name_line) {
  if (!root.IsMap()) return file.Fail(root, "(top)", "must be a map with collector_name and metrics");
  RootReader reader(file);
  Error e = file.ForEachEntry("", root, [&reader](const std::string& name, const std::string& child,
                                                  const YAML::Node& value) { return reader.Key(name, child, value); });
  if (!e.ok()) return e;
  *name_line = reader.name_line();
  return reader.Finish(root, lines);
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
