#include "simnode/scenario.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "platform/base/strings.h"

namespace simnode {

namespace {

using Json = nlohmann::json;

struct TypeName {
  const char* name;
  ColumnType type;
};

constexpr TypeName kTypeNames[] = {
    {"DECIMAL", ColumnType::kDecimal},   {"TINY", ColumnType::kTiny},
    {"SHORT", ColumnType::kShort},       {"LONG", ColumnType::kLong},
    {"FLOAT", ColumnType::kFloat},       {"DOUBLE", ColumnType::kDouble},
    {"NULL", ColumnType::kNull},         {"TIMESTAMP", ColumnType::kTimestamp},
    {"LONGLONG", ColumnType::kLongLong}, {"INT24", ColumnType::kInt24},
    {"DATE", ColumnType::kDate},         {"TIME", ColumnType::kTime},
    {"DATETIME", ColumnType::kDateTime}, {"YEAR", ColumnType::kYear},
    {"VARCHAR", ColumnType::kVarChar},   {"BIT", ColumnType::kBit},
    {"JSON", ColumnType::kJson},         {"NEWDECIMAL", ColumnType::kNewDecimal},
    {"ENUM", ColumnType::kEnum},         {"SET", ColumnType::kSet},
    {"BLOB", ColumnType::kBlob},         {"VAR_STRING", ColumnType::kVarString},
    {"STRING", ColumnType::kString},
};

bool IsFoldedBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads JSON objects strictly: a misspelt key in a scenario would otherwise
// silently change what a test exercises.
platform::Error CheckKeys(const Json& object, std::initializer_list<const char*> allowed,
                          const std::string& where) {
  for (const auto& item : object.items()) {
    bool known = std::any_of(allowed.begin(), allowed.end(),
                             [&](const char* key) { return item.key() == key; });
    if (!known) return platform::Error(where + ": unknown key \"" + item.key() + "\"");
  }
  return {};
}

platform::Result<ServerError> ParseServerError(const Json& j, const std::string& where,
                                               std::initializer_list<const char*> allowed) {
  if (!j.is_object()) return platform::Error(where + ": must be an object");
  if (auto e = CheckKeys(j, allowed, where); !e.ok()) return e;
  ServerError error;
  if (!j.contains("code") || !j["code"].is_number_unsigned() || j["code"].get<uint64_t>() > 65535) {
    return platform::Error(where + ": \"code\" must be a number from 0 to 65535");
  }
  error.code = j["code"].get<uint16_t>();
  error.state = "HY000";
  if (j.contains("state")) {
    if (!j["state"].is_string() || j["state"].get<std::string>().size() != 5) {
      return platform::Error(where + ": \"state\" must be a string of five characters");
    }
    error.state = j["state"].get<std::string>();
  }
  if (j.contains("message")) {
    if (!j["message"].is_string()) return platform::Error(where + ": \"message\" must be a string");
    error.message = j["message"].get<std::string>();
  }
  return error;
}

platform::Result<size_t> ParseCount(const Json& j, const std::string& where) {
  if (!j.is_number_unsigned()) return platform::Error(where + " must be a non-negative integer");
  return static_cast<size_t>(j.get<uint64_t>());
}

platform::Result<Value> ParseValue(const Json& j, const std::string& where) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::boolean:
      return Value(j.get<bool>() ? "1" : "0");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Value(j.dump());
    default:
      return platform::Error(where + ": a value must be a string, number, boolean or null");
  }
}

platform::Result<Response> ParseResponse(const Json& j, const std::string& where) {
  if (!j.is_object()) return platform::Error(where + ": a response must be an object");
  if (auto e = CheckKeys(j,
                         {"exact", "pattern", "sequence", "columns", "rows", "ok", "error",
                          "delay_ms", "error_after_rows", "drop_after_rows", "hang", "stall_after_rows"},
                         where);
      !e.ok()) {
    return e;
  }
  int kinds = int(j.contains("columns")) + int(j.contains("ok")) + int(j.contains("error"));
  if (kinds != 1) {
    return platform::Error(where + ": a response needs exactly one of \"columns\", \"ok\", \"error\"");
  }
  Response r;
  if (j.contains("columns")) {
    r.kind = Response::Kind::kResultSet;
    const Json& columns = j["columns"];
    if (!columns.is_array()) return platform::Error(where + ": \"columns\" must be an array");
    for (const Json& c : columns) {
      Column column;
      if (c.is_string()) {
        column.name = c.get<std::string>();
      } else if (c.is_object() && c.contains("name") && c["name"].is_string()) {
        if (auto e = CheckKeys(c, {"name", "type"}, where + ": column"); !e.ok()) return e;
        column.name = c["name"].get<std::string>();
        if (c.contains("type")) {
          std::optional<ColumnType> type;
          if (c["type"].is_string()) type = ParseColumnType(c["type"].get<std::string>());
          if (!type) return platform::Error(where + ": unknown column type " + c["type"].dump());
          column.type = *type;
        }
      } else {
        return platform::Error(where + ": a column is a name or an object with \"name\" and \"type\"");
      }
      r.columns.push_back(std::move(column));
    }
    if (j.contains("rows")) {
      const Json& rows = j["rows"];
      if (!rows.is_array()) return platform::Error(where + ": \"rows\" must be an array of arrays");
      for (size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        std::string row_where = where + ": row " + std::to_string(i);
        if (!row.is_array() || row.size() != r.columns.size()) {
          return platform::Error(row_where + " must be an array of " +
                                 std::to_string(r.columns.size()) + " values");
        }
        Row values;
        for (const Json& v : row) {
          auto value = ParseValue(v, row_where);
          if (!value.ok()) return value.error();
          values.push_back(std::move(*value));
        }
        r.rows.push_back(std::move(values));
      }
    }
  } else if (j.contains("rows")) {
    return platform::Error(where + ": \"rows\" needs \"columns\"");
  }
  if (j.contains("ok")) {
    r.kind = Response::Kind::kOk;
    const Json& ok = j["ok"];
    if (ok.is_boolean() && ok.get<bool>()) {
      r.affected_rows = 0;
    } else if (ok.is_number_unsigned()) {
      r.affected_rows = ok.get<uint64_t>();
    } else if (ok.is_object()) {
      if (auto e = CheckKeys(ok, {"affected_rows"}, where + ": \"ok\""); !e.ok()) return e;
      if (ok.contains("affected_rows")) {
        auto n = ParseCount(ok["affected_rows"], where + ": \"affected_rows\"");
        if (!n.ok()) return n.error();
        r.affected_rows = *n;
      }
    } else {
      return platform::Error(where + ": \"ok\" must be true, a row count or {\"affected_rows\": N}");
    }
  }
  if (j.contains("error")) {
    r.kind = Response::Kind::kError;
    auto error = ParseServerError(j["error"], where + ": \"error\"", {"code", "state", "message"});
    if (!error.ok()) return error.error();
    r.error = std::move(*error);
  }
  if (j.contains("delay_ms")) {
    auto n = ParseCount(j["delay_ms"], where + ": \"delay_ms\"");
    if (!n.ok()) return n.error();
    r.delay_ms = static_cast<int>(*n);
  }
  if (j.contains("error_after_rows")) {
    if (r.kind != Response::Kind::kResultSet) {
      return platform::Error(where + ": \"error_after_rows\" needs \"columns\"");
    }
    const Json& cut = j["error_after_rows"];
    std::string cut_where = where + ": \"error_after_rows\"";
    auto error = ParseServerError(cut, cut_where, {"rows", "code", "state", "message"});
    if (!error.ok()) return error.error();
    if (!cut.contains("rows")) return platform::Error(cut_where + ": \"rows\" is missing");
    auto n = ParseCount(cut["rows"], cut_where + ": \"rows\"");
    if (!n.ok()) return n.error();
    r.error_after_rows = *n;
    r.cut_short_error = std::move(*error);
  }
  if (j.contains("drop_after_rows")) {
    auto n = ParseCount(j["drop_after_rows"], where + ": \"drop_after_rows\"");
    if (!n.ok()) return n.error();
    r.drop_after_rows = *n;
  }
  if (j.contains("hang")) {
    if (!j["hang"].is_boolean()) return platform::Error(where + ": \"hang\" must be true or false");
    r.hang = j["hang"].get<bool>();
  }
  if (j.contains("stall_after_rows")) {
    if (r.kind != Response::Kind::kResultSet) {
      return platform::Error(where + ": \"stall_after_rows\" needs \"columns\"");
    }
    const Json& stall = j["stall_after_rows"];
    std::string stall_where = where + ": \"stall_after_rows\"";
    const Json* rows = &stall;
    if (stall.is_object()) {
      if (platform::Error e = CheckKeys(stall, {"rows", "ms"}, stall_where); !e.ok()) return e;
      if (!stall.contains("rows")) return platform::Error(stall_where + ": \"rows\" is missing");
      rows = &stall["rows"];
      if (stall.contains("ms")) {
        auto ms = ParseCount(stall["ms"], stall_where + ": \"ms\"");
        if (!ms.ok()) return ms.error();
        r.stall_ms = static_cast<int>(*ms);
      }
    }
    auto n = ParseCount(*rows, stall_where);
    if (!n.ok()) return n.error();
    r.stall_after_rows = *n;
  }
  return r;
}

platform::Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return platform::Error("bad pattern \"" + pattern + "\": " + re->error());
  return std::shared_ptr<const re2::RE2>(re);
}

}  // namespace

std::optional<ColumnType> ParseColumnType(std::string_view name) {
  for (const TypeName& t : kTypeNames) {
    if (platform::EqualFold(name, t.name)) return t.type;
  }
  return std::nullopt;
}

Response Response::Ok(uint64_t affected_rows) {
  Response r;
  r.kind = Kind::kOk;
  r.affected_rows = affected_rows;
  return r;
}

Response Response::ResultSet(std::vector<Column> columns, std::vector<Row> rows) {
  Response r;
  r.kind = Kind::kResultSet;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

Response Response::Error(uint16_t code, std::string state, std::string message) {
  Response r;
  r.kind = Kind::kError;
  r.error = ServerError{code, std::move(state), std::move(message)};
  return r;
}

std::string FoldWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (IsFoldedBlank(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

Scenario::Scenario() = default;

Scenario::Scenario(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

void Scenario::SetUser(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

void Scenario::AddExact(std::string_view text, Response response) {
  AddExact(text, std::vector<Response>{std::move(response)});
}

void Scenario::AddExact(std::string_view text, std::vector<Response> sequence) {
  if (sequence.empty()) sequence.push_back(Response::Ok());
  rules_.push_back(Rule{FoldWhitespace(text), nullptr, std::move(sequence)});
}

platform::Error Scenario::AddPattern(const std::string& pattern, Response response) {
  return AddPattern(pattern, std::vector<Response>{std::move(response)});
}

platform::Error Scenario::AddPattern(const std::string& pattern, std::vector<Response> sequence) {
  auto re = CompilePattern(pattern);
  if (!re.ok()) return re.error();
  if (sequence.empty()) sequence.push_back(Response::Ok());
  rules_.push_back(Rule{std::string(), std::move(*re), std::move(sequence)});
  return {};
}

std::optional<size_t> Scenario::Match(std::string_view folded) const {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    bool hit = rule.pattern ? RE2::FullMatch(re2::StringPiece(folded.data(), folded.size()), *rule.pattern)
                            : rule.exact == folded;
    if (hit) return i;
  }
  return std::nullopt;
}

const Response& Scenario::ResponseFor(size_t rule, uint64_t execution) const {
  const std::vector<Response>& sequence = rules_.at(rule).sequence;
  return sequence[std::min<uint64_t>(execution, sequence.size() - 1)];
}

platform::Result<Scenario> Scenario::FromJson(std::string_view json_text) {
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (root.is_discarded()) return platform::Error("scenario is not valid JSON");
  if (!root.is_object()) return platform::Error("scenario must be a JSON object");
  if (auto e = CheckKeys(root,
                         {"comment", "user", "password", "default_error", "set_ok", "black_hole", "refuse_tls",
                          "statements"},
                         "scenario");
      !e.ok()) {
    return e;
  }
  Scenario scenario;
  for (const char* key : {"user", "password"}) {
    if (!root.contains(key)) continue;
    if (!root[key].is_string()) return platform::Error(std::string("scenario: \"") + key + "\" must be a string");
  }
  scenario.user_ = root.value("user", std::string());
  scenario.password_ = root.value("password", std::string());
  if (root.contains("default_error")) {
    auto error = ParseServerError(root["default_error"], "scenario: \"default_error\"",
                                  {"code", "state", "message"});
    if (!error.ok()) return error.error();
    scenario.default_error_ = std::move(*error);
  }
  if (root.contains("set_ok")) {
    if (!root["set_ok"].is_boolean()) return platform::Error("scenario: \"set_ok\" must be true or false");
    scenario.answer_set_with_ok_ = root["set_ok"].get<bool>();
  }
  for (auto [key, field] : {std::pair{"black_hole", &scenario.black_hole_}, {"refuse_tls", &scenario.refuse_tls_}}) {
    if (!root.contains(key)) continue;
    if (!root[key].is_boolean()) return platform::Error(std::string("scenario: \"") + key + "\" must be true or false");
    *field = root[key].get<bool>();
  }
  if (root.contains("statements")) {
    const Json& statements = root["statements"];
    if (!statements.is_array()) return platform::Error("scenario: \"statements\" must be an array");
    for (size_t i = 0; i < statements.size(); ++i) {
      const Json& s = statements[i];
      std::string where = "statement " + std::to_string(i);
      if (!s.is_object()) return platform::Error(where + ": must be an object");
      bool has_exact = s.contains("exact");
      bool has_pattern = s.contains("pattern");
      if (has_exact == has_pattern) {
        return platform::Error(where + ": needs exactly one of \"exact\" and \"pattern\"");
      }
      const Json& matcher = has_exact ? s["exact"] : s["pattern"];
      if (!matcher.is_string()) return platform::Error(where + ": the matcher must be a string");
      where += " (" + matcher.get<std::string>() + ")";

      std::vector<Response> sequence;
      if (s.contains("sequence")) {
        if (auto e = CheckKeys(s, {"exact", "pattern", "sequence"}, where); !e.ok()) return e;
        const Json& list = s["sequence"];
        if (!list.is_array() || list.empty()) {
          return platform::Error(where + ": \"sequence\" must be a non-empty array");
        }
        for (size_t k = 0; k < list.size(); ++k) {
          std::string item_where = where + ": sequence item " + std::to_string(k);
          if (list[k].is_object() && (list[k].contains("exact") || list[k].contains("pattern") ||
                                      list[k].contains("sequence"))) {
            return platform::Error(item_where + ": a sequence item holds a response only");
          }
          auto r = ParseResponse(list[k], item_where);
          if (!r.ok()) return r.error();
          sequence.push_back(std::move(*r));
        }
      } else {
        auto r = ParseResponse(s, where);
        if (!r.ok()) return r.error();
        sequence.push_back(std::move(*r));
      }
      if (has_exact) {
        scenario.AddExact(matcher.get<std::string>(), std::move(sequence));
      } else if (auto e = scenario.AddPattern(matcher.get<std::string>(), std::move(sequence)); !e.ok()) {
        return e.Wrap(where + ": ");
      }
    }
  }
  return scenario;
}

platform::Result<Scenario> Scenario::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error("cannot read scenario file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::Error("cannot read scenario file " + path);
  auto scenario = FromJson(text.str());
  if (!scenario.ok()) return scenario.error().Wrap(path + ": ");
  return scenario;
}

}  // namespace simnode
