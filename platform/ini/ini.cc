#include "platform/ini/ini.h"

#include "platform/base/file.h"

#include <cctype>
#include <utility>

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

}  // namespace

platform::Result<File> File::Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  File file;
  Section* current = nullptr;  // DEFAULT is made only when a key needs it
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;

    if (trimmed.front() == '[') {
      size_t close = trimmed.find(']');
      if (close == std::string_view::npos) return LineError(lines.number(), "unclosed section header");
      std::string_view name = Trim(trimmed.substr(1, close - 1));
      if (name.empty()) return LineError(lines.number(), "empty section name");
      std::string_view after = TrimLeft(trimmed.substr(close + 1));
      if (!after.empty() && after.front() != '#' && after.front() != ';') {
        return LineError(lines.number(), "unexpected text after section header");
      }
      current = &file.sections_[std::string(name)];
      continue;
    }

    if (current == nullptr) current = &file.sections_[std::string(kDefaultSection)];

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
      std::string_view value = Trim(CutComment(raw));
      if (value.size() >= 2 && value.front() == value.back() &&
          (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      (*current)[std::string(key)] = std::string(value);
      continue;
    }

    // Verbatim value. Taken from the untrimmed line so that blanks at the end
    // of a line inside a multi-line value are kept.
    size_t start_line = lines.number();
    size_t value_start = static_cast<size_t>(raw.data() - line.data()) + closer.size();
    std::string_view rest = line.substr(value_start);
    size_t end = rest.rfind(closer);
    std::string value;
    if (end != std::string_view::npos) {
      value.assign(rest.substr(0, end));
    } else {
      value.assign(rest);
      bool closed = false;
      while (lines.Next(&line)) {
        value.push_back('\n');
        end = line.rfind(closer);
        if (end != std::string_view::npos) {
          value.append(line.substr(0, end));
          closed = true;
          break;
        }
        value.append(line);
      }
      if (!closed) {
        return LineError(start_line, closer == "`" ? "unclosed back-quoted value"
                                                   : "unclosed triple-quoted value");
      }
    }
    (*current)[std::string(key)] = std::move(value);
  }
  return file;
}

platform::Result<File> File::Load(const std::string& path) {
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) return text.error();
  platform::Result<File> file = Parse(*text);
  if (!file.ok()) return file.error().Wrap(path + ": ");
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
