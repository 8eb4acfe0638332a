// File: an option file of sections and keys, read in full into memory.
//
// The format, as read here:
//   - "[name]" begins a section; names are case-sensitive and trimmed of
//     blanks. Keys before the first section line belong to "DEFAULT".
//     A section header may be followed by a "#" or ";" comment, nothing else.
//   - "key = value" or "key: value": the first "=" or ":" on the line
//     delimits. Blanks around key and value are dropped. Keys are
//     case-sensitive; a repeated key in one section keeps the last value.
//   - A line holding only a key (no delimiter) sets that key to "true".
//     A "#" or ";" on such a line begins a comment.
//   - Lines whose first non-blank character is "#" or ";" are comments.
//   - A value that begins with a back quote, or with three double quotes,
//     is verbatim: it ends at the LAST closing back quote (or three double
//     quotes) on the line, and anything after the closer is ignored. With no
//     closer on its line, the value runs on over the following lines, joined
//     with "\n", until a line that holds one. A value never closed is an error
//     naming the line it began on.
//   - In any other value the first "#" or ";" begins a comment, also inside
//     quotes; then a value enclosed in a matching pair of double or single
//     quotes loses the pair. So "#" and ";" survive only in verbatim values.
//   - A UTF-8 byte order mark at the start and CRLF line ends are accepted.
//
// Parse errors read "line N: <what is wrong>". A File is immutable after it
// is made, so concurrent reads are safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::ini {

class File {
 public:
  // Reads and parses the file at `path`. A file that cannot be read fails
  // with the operating system's text, e.g.
  // "open /etc/x.cnf: no such file or directory"; a parse error is prefixed
  // with the path, e.g. "/etc/x.cnf: line 7: unclosed section header".
  static platform::Result<File> Load(const std::string& path);

  // Parses option-file text.
  static platform::Result<File> Parse(std::string_view text);

  // True when a section of this name was declared (for "DEFAULT": declared,
  // or given keys before the first section line). An empty name means
  // "DEFAULT".
  bool HasSection(std::string_view section) const;

  // The sections declared, sorted; "DEFAULT" among them when it was given
  // keys before the first section line.
  std::vector<std::string> SectionNames() const;

  // The value of `key` in `section`; an empty section name means "DEFAULT".
  // A key missing from a dotted section is looked up in the section named by
  // the part before the last dot, then before the dot before that, and so on
  // ("client.node1" falls back to "client"), whether or not the dotted
  // section itself exists. There is no fallback to "DEFAULT".
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;

  const Section* Find(std::string_view section) const;

  std::map<std::string, Section, std::less<>> sections_;
};

}  // namespace platform::ini
