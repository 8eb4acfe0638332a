// File: an option file of sections and keys, read in full into memory.
//
// Values are read as the MariaDB/MySQL client reads them, on top of the
// forms the exporter has always read:
//   - "[name]" begins a section; names are case-sensitive and trimmed of
//     blanks. Keys before the first section line of a file belong to
//     "DEFAULT". A section header may be followed by a "#" or ";" comment,
//     nothing else.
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
//   - Any other value, as the client reads it: a "#" outside single or double
//     quotes begins a comment (";" does not); then one pair of quotes that
//     opens and ends the value is removed; then the backslash escapes \n \t
//     \r \b \s (blank) \" \' \\ are decoded, any other backslash is kept.
//   - Except: a value that begins with no quote at all and that the reading
//     above gives otherwise than the exporter did before (where the first "#"
//     or ";" began a comment and backslashes were plain), keeps the earlier
//     reading, the one the exporter has been logging in with, and the file
//     gets a warning naming the key (never the value).
//   - "!include FILE" reads FILE there, and "!includedir DIR" every file of
//     DIR whose name ends in ".cnf", in name order. A file read so starts
//     with no section of its own, and the including file's section goes on
//     after it. Paths are taken as written (a relative one from the working
//     directory, as the client does). A file or directory that cannot be read
//     is an error, as the main file is (the client would skip a missing
//     file, and its credentials with it); so is nesting deeper than 10, and
//     any other line that begins with "!".
//   - A UTF-8 byte order mark at the start and CRLF line ends are accepted.
//
// Parse errors read "line N: <what is wrong>"; in an included file, the
// including line and the file come first: "line 3: /etc/x.d/a.cnf: line 7:
// ...". A File is immutable after it is made, so concurrent reads are safe.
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
  // Each warning is logged once per process, however often the file is read.
  static platform::Result<File> Load(const std::string& path);

  // Parses option-file text; its !include lines are read as Load reads them.
  static platform::Result<File> Parse(std::string_view text);

  // The keys kept at their earlier reading, each as
  // "[<path>: ]line N: ...", naming section and key but not the value.
  const std::vector<std::string>& warnings() const { return warnings_; }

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

  friend class Reader;

  const Section* Find(std::string_view section) const;

  std::map<std::string, Section, std::less<>> sections_;
  std::vector<std::string> warnings_;
};

}  // namespace platform::ini
