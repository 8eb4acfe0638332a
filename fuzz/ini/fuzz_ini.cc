// Feeds arbitrary bytes to the option-file parser, and checks that values
// written in the three safe forms (back-quoted, double-quoted without quotes
// or backslashes inside, and plain with nothing special) read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ini/ini.h"

namespace {

void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n--- input ---\n%s\n", what, text.c_str());
  std::abort();
}

void ExpectReadsBack(const std::string& text, const std::string& want) {
  auto file = platform::ini::File::Parse(text);
  if (!file.ok()) Fail(file.error().message().c_str(), text);
  auto got = file->Get("s.sub", "k");  // found through the dotted fallback
  if (!got || *got != want) Fail("value did not read back", text);
}

std::string Without(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Anything at all: must not crash, and lookups on a parsed file must work.
  // No directives: an !include of /dev/zero would read without end.
  std::string no_directives(input);
  for (char& c : no_directives) {
    if (c == '!') c = ';';
  }
  auto file = platform::ini::File::Parse(no_directives);
  if (file.ok()) {
    size_t cut = input.find('\n');
    std::string_view first = input.substr(0, cut);
    (void)file->HasSection(first);
    (void)file->Get(first, input.substr(0, input.size() / 2));
    (void)file->Get("", "a");
  }

  // A back-quoted value keeps every byte but the back quote and CR (which is
  // part of a line end), across lines too.
  std::string verbatim = Without(input, "`\r");
  ExpectReadsBack("[s]\nk = `" + verbatim + "`\n", verbatim);

  // A plain value without comment characters or line breaks keeps its text,
  // trimmed, unless it opens with a quote (and is read as the client reads
  // quoted values).
  std::string plain = Without(input.substr(0, 200), "#;\n\r`");
  while (!plain.empty() && IsBlank(plain.front())) plain.erase(0, 1);
  while (!plain.empty() && IsBlank(plain.back())) plain.pop_back();
  if (plain.empty() || (plain.front() != '"' && plain.front() != '\'')) {
    ExpectReadsBack("\xEF\xBB\xBF[s]\r\nk = " + plain + "\r\n", plain);
  }

  // Double quotes keep everything between them, "#" and ";" and blanks too,
  // when no quote or backslash inside asks for more.
  std::string inner = Without(input.substr(0, 200), "\"\\\n\r");
  ExpectReadsBack("[s]\nk = \"" + inner + "\" # note\n", inner);
  return 0;
}
