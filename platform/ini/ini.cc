#include "platform/ini/ini.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <utility>

#include "platform/base/file.h"
#include "platform/base/no_destructor.h"
#include "platform/base/strings.h"
#include "platform/base/thread_annotations.h"
#include "platform/log/log.h"

namespace platform::ini {
namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text before the first "#" or ";".
std::string_view CutComment(std::string_view s) {
  size_t pos = s.find_first_of("#;");
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

std::string_view SectionName(std::string_view section) {
  return section.empty() ? kDefaultSection : section;
}

// Hands out the lines of a text with their "\n" or "\r\n" ends removed, and
// counts them from 1.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool Next(std::string_view* line) {
    if (done_) return false;
    size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      *line = rest_;
      done_ = true;
    } else {
      *line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    }
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    ++number_;
    return true;
  }

  size_t number() const { return number_; }

 private:
  std::string_view rest_;
  bool done_ = false;
  size_t number_ = 0;
};

platform::Error LineError(size_t number, std::string_view what) {
  return platform::Error("line " + std::to_string(number) + ": " + std::string(what));
}

// The one place the main file and every included one are read, so that
// both get the same checks.
platform::Result<std::string> ReadOptionFile(const std::string& path) { return platform::ReadFile(path); }

// The names of the ".cnf" files in `dir`, sorted, as the client picks them.
platform::Result<std::vector<std::string>> OptionFilesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return platform::Error("open " + dir + ": " + platform::ErrnoText(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".cnf") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (std::string& name : names) name.insert(0, prefix);
  return names;
}

// The text before the first "#" that is outside single and double quotes;
// a backslash inside quotes protects the quote after it.
std::string_view CutClientComment(std::string_view s) {
  char quote = 0;
  bool escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c == '\'' || c == '"') && !escaped) {
      if (quote == 0) quote = c;
      else if (quote == c) quote = 0;
    }
    if (quote == 0 && c == '#') return s.substr(0, i);
    escaped = quote != 0 && c == '\\' && !escaped;
  }
  return s;
}

std::string DecodeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 's': out += ' '; break;
      case '"':
      case '\'':
      case '\\': out += c; break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// A value as the MariaDB/MySQL client reads it (`raw` starts after the
// delimiter's blanks).
std::string ClientValue(std::string_view raw) {
  std::string_view value = Trim(CutClientComment(raw));
  if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return DecodeEscapes(value);
}

// Warnings already logged: a file read again (by probes, on SIGHUP) must not
// repeat them.
void LogOnce(const std::vector<std::string>& warnings) {
  static platform::Mutex mu;
  static platform::NoDestructor<std::set<std::string>> logged;
  platform::MutexLock lock(&mu);
  for (const std::string& warning : warnings) {
    if (logged->insert(warning).second) LOG_WARN(warning);
  }
}

constexpr int kMaxIncludeDepth = 10;

}  // namespace

// Reads option-file text into a File, following its !include lines.
class Reader {
 public:
  explicit Reader(File* file) : file_(file) {}

  // `origin` names the text in warnings; empty for text handed to Parse.
  platform::Error Read(std::string_view text, const std::string& origin, int depth);

 private:
  using Section = File::Section;

  platform::Error Directive(std::string_view directive, size_t number, int depth);
  platform::Error Include(const std::string& path, size_t number, int depth);
  std::string Value(std::string_view raw, std::string_view key, const std::string& section_name,
                    const std::string& origin, size_t number);

  File* file_;
};

namespace {

// The name in a "[name]" line, which only a comment may follow.
platform::Result<std::string_view> SectionHeader(std::string_view trimmed, size_t number) {
  size_t close = trimmed.find(']');
  if (close == std::string_view::npos) return LineError(number, "unclosed section header");
  std::string_view name = Trim(trimmed.substr(1, close - 1));
  if (name.empty()) return LineError(number, "empty section name");
  std::string_view after = TrimLeft(trimmed.substr(close + 1));
  if (!after.empty() && after.front() != '#' && after.front() != ';') {
    return LineError(number, "unexpected text after section header");
  }
  return name;
}

// The verbatim value that `raw` opens with `closer`, up to the next
// `closer` on this line or a later one (read from `lines`). Taken from the
// untrimmed `line` so that blanks at the end of a line inside a multi-line
// value are kept.
platform::Result<std::string> VerbatimValue(Lines& lines, std::string_view line, std::string_view raw,
                                            std::string_view closer) {
  size_t start_line = lines.number();
  size_t value_start = static_cast<size_t>(raw.data() - line.data()) + closer.size();
  std::string_view rest = line.substr(value_start);
  size_t end = rest.rfind(closer);
  std::string value;
  if (end != std::string_view::npos) {
    value.assign(rest.substr(0, end));
    return value;
  }
  value.assign(rest);
  while (lines.Next(&line)) {
    value.push_back('\n');
    end = line.rfind(closer);
    if (end != std::string_view::npos) {
      value.append(line.substr(0, end));
      return value;
    }
    value.append(line);
  }
  return LineError(start_line, closer == "`" ? "unclosed back-quoted value" : "unclosed triple-quoted value");
}

}  // namespace

platform::Error Reader::Read(std::string_view text, const std::string& origin, int depth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  Section* current = nullptr;  // DEFAULT is made only when a key needs it
  std::string current_name;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;

    if (trimmed.front() == '!') {
      if (platform::Error err = Directive(trimmed.substr(1), lines.number(), depth); !err.ok()) return err;
      continue;
    }

    if (trimmed.front() == '[') {
      platform::Result<std::string_view> name = SectionHeader(trimmed, lines.number());
      if (!name.ok()) return name.error();
      current_name = std::string(*name);
      current = &file_->sections_[current_name];
      continue;
    }

    if (current == nullptr) {
      current_name = std::string(kDefaultSection);
      current = &file_->sections_[current_name];
    }

    size_t delim = trimmed.find_first_of("=:");
    if (delim == std::string_view::npos) {
      // A switch: the key alone means "true".
      std::string_view key = Trim(CutComment(trimmed));
      if (!key.empty()) (*current)[std::string(key)] = "true";
      continue;
    }

    std::string_view key = Trim(trimmed.substr(0, delim));
    if (key.empty()) return LineError(lines.number(), "missing key name before delimiter");
    std::string_view raw = TrimLeft(trimmed.substr(delim + 1));

    std::string_view closer;
    if (raw.substr(0, 1) == "`") {
      closer = "`";
    } else if (raw.substr(0, 3) == "\"\"\"") {
      closer = "\"\"\"";
    }
    if (closer.empty()) {
      (*current)[std::string(key)] = Value(raw, key, current_name, origin, lines.number());
      continue;
    }
    platform::Result<std::string> value = VerbatimValue(lines, line, raw, closer);
    if (!value.ok()) return value.error();
    (*current)[std::string(key)] = std::move(*value);
  }
  return platform::Error();
}

// Files written for the exporter before it read values as the client does
// must keep logging in: where the two readings of an unquoted value differ,
// the earlier one stays and the operator is told which key to quote.
std::string Reader::Value(std::string_view raw, std::string_view key, const std::string& section_name,
                          const std::string& origin, size_t number) {
  std::string client = ClientValue(raw);
  if (raw.empty() || raw.front() == '"' || raw.front() == '\'') return client;
  std::string_view earlier = Trim(CutComment(raw));
  if (client == earlier) return client;
  file_->warnings_.push_back(
      (origin.empty() ? "" : origin + ": ") + "line " + std::to_string(number) + ": the value of " +
      std::string(key) + " in [" + section_name +
      "] is read as before (up to a \"#\" or \";\", backslashes as written), which is not how the "
      "MariaDB/MySQL client reads it; to settle it, write the value in double quotes (read as the client "
      "does) or in back quotes (read as written)");
  return std::string(earlier);
}

// `directive` follows the "!"; the client ignores blanks before the word.
platform::Error Reader::Directive(std::string_view directive, size_t number, int depth) {
  directive = TrimLeft(directive);
  for (std::string_view word : {std::string_view("includedir"), std::string_view("include")}) {
    if (directive.substr(0, word.size()) != word || directive.size() == word.size() ||
        !IsBlank(directive[word.size()])) {
      continue;
    }
    const std::string path(Trim(directive.substr(word.size())));
    if (path.empty()) return LineError(number, "!" + std::string(word) + " without a path");
    if (depth >= kMaxIncludeDepth) {
      return LineError(number, "!" + std::string(word) + " nested more than " + std::to_string(kMaxIncludeDepth) +
                                   " files deep; does a file include itself?");
    }
    if (word == "include") return Include(path, number, depth);
    platform::Result<std::vector<std::string>> paths = OptionFilesIn(path);
    if (!paths.ok()) return LineError(number, paths.error().message());
    for (const std::string& p : *paths) {
      if (platform::Error err = Include(p, number, depth); !err.ok()) return err;
    }
    return platform::Error();
  }
  return LineError(number, "unknown directive \"!" + std::string(Trim(directive)) +
                               "\"; the ones read are !include FILE and !includedir DIR");
}

platform::Error Reader::Include(const std::string& path, size_t number, int depth) {
  platform::Result<std::string> text = ReadOptionFile(path);
  if (!text.ok()) return LineError(number, text.error().message());
  if (platform::Error err = Read(*text, path, depth + 1); !err.ok()) {
    return LineError(number, path + ": " + err.message());
  }
  return platform::Error();
}

platform::Result<File> File::Parse(std::string_view text) {
  File file;
  Reader reader(&file);
  if (platform::Error err = reader.Read(text, "", 0); !err.ok()) return err;
  return file;
}

platform::Result<File> File::Load(const std::string& path) {
  platform::Result<std::string> text = ReadOptionFile(path);
  if (!text.ok()) return text.error();
  File file;
  Reader reader(&file);
  if (platform::Error err = reader.Read(*text, path, 0); !err.ok()) return err.Wrap(path + ": ");
  LogOnce(file.warnings_);
  return file;
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, keys] : sections_) names.push_back(name);
  return names;
}

bool File::HasSection(std::string_view section) const {
  return Find(SectionName(section)) != nullptr;
}

const File::Section* File::Find(std::string_view section) const {
  auto it = sections_.find(section);
  return it == sections_.end() ? nullptr : &it->second;
}

std::optional<std::string> File::Get(std::string_view section, std::string_view key) const {
  std::string_view name = SectionName(section);
  for (;;) {
    if (const Section* s = Find(name)) {
      auto it = s->find(key);
      if (it != s->end()) return it->second;
    }
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    name = name.substr(0, dot);
  }
}

}  // namespace platform::ini
