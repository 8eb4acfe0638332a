#include "platform/ini/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"

namespace platform::ini {
namespace {

struct Lookup {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> want;
};

void PrintTo(const Lookup& c, std::ostream* os) { *os << c.name; }

// One shared file for most look-ups keeps the table about the rules, not
// about fixtures.
const char kFile[] =
    "# leading comment\n"
    "   ; indented comment\n"
    "top = in default\n"
    "[client]\n"
    "user = exporter\n"
    "host:db1\n"
    "colon_first: a=b\n"
    "equals_first = a:b\n"
    "  spaced   =   value with  inner  blanks   \n"
    "empty =\n"
    "skip-ssl\n"
    "switch_with_comment # why\n"
    "plain_pw = ab#cd\n"
    "semi_pw = ab;cd\n"
    "dq_pw = \"ab#cd\"\n"
    "sq_pw = 'ab;cd'\n"
    "bq_pw = `ab#c;d`\n"
    "bq_last = `a`b` # trailing comment\n"
    "bq_quotes = `\"x\"`\n"
    "tq_pw = \"\"\"p#w;\"d\"\"\"\n"
    "dq = \"quoted\"\n"
    "sq = 'quoted'\n"
    "mismatched = \"quoted'\n"
    "lone_quote = \"\n"
    "repeat = first\n"
    "repeat = last\n"
    "Case = upper\n"
    "[client.node1]\n"
    "host = db2\n"
    "[client.node1.tls]\n"
    "port = 3307\n"
    "[Client]\n"
    "user = other\n";

class IniLookupTest : public testing::TestWithParam<Lookup> {};

TEST_P(IniLookupTest, Get) {
  const Lookup& c = GetParam();
  auto file = File::Parse(c.text);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->Get(c.section, c.key), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniLookupTest,
    testing::Values(
        Lookup{"KeyBeforeSectionInDefault", kFile, "DEFAULT", "top", "in default"},
        Lookup{"EmptySectionReadsDefault", kFile, "", "top", "in default"},
        Lookup{"DefaultIsNoFallback", kFile, "client", "top", std::nullopt},
        Lookup{"EqualsDelimiter", kFile, "client", "user", "exporter"},
        Lookup{"ColonDelimiter", kFile, "client", "host", "db1"},
        Lookup{"FirstDelimiterColon", kFile, "client", "colon_first", "a=b"},
        Lookup{"FirstDelimiterEquals", kFile, "client", "equals_first", "a:b"},
        Lookup{"BlanksTrimmed", kFile, "client", "spaced", "value with  inner  blanks"},
        Lookup{"EmptyValue", kFile, "client", "empty", ""},
        Lookup{"BareKeyIsTrue", kFile, "client", "skip-ssl", "true"},
        Lookup{"BareKeyCommentCut", kFile, "client", "switch_with_comment", "true"},
        Lookup{"HashCutsPlainValue", kFile, "client", "plain_pw", "ab"},
        // Read as before (with a warning), though the client reads "ab;cd".
        Lookup{"SemicolonCutsPlainValue", kFile, "client", "semi_pw", "ab"},
        Lookup{"DoubleQuotesKeepHash", kFile, "client", "dq_pw", "ab#cd"},
        Lookup{"SingleQuotesKeepSemicolon", kFile, "client", "sq_pw", "ab;cd"},
        Lookup{"BackQuotesKeepHashAndSemicolon", kFile, "client", "bq_pw", "ab#c;d"},
        Lookup{"BackQuoteEndsAtLastOnLine", kFile, "client", "bq_last", "a`b"},
        Lookup{"BackQuotesKeepInnerQuotes", kFile, "client", "bq_quotes", "\"x\""},
        Lookup{"TripleQuotesVerbatim", kFile, "client", "tq_pw", "p#w;\"d"},
        Lookup{"DoubleQuotesStripped", kFile, "client", "dq", "quoted"},
        Lookup{"SingleQuotesStripped", kFile, "client", "sq", "quoted"},
        Lookup{"MismatchedQuotesKept", kFile, "client", "mismatched", "\"quoted'"},
        Lookup{"LoneQuoteKept", kFile, "client", "lone_quote", "\""},
        Lookup{"RepeatedKeyLastWins", kFile, "client", "repeat", "last"},
        Lookup{"KeysCaseSensitive", kFile, "client", "case", std::nullopt},
        Lookup{"SectionsCaseSensitive", kFile, "Client", "user", "other"},
        Lookup{"DottedOwnKey", kFile, "client.node1", "host", "db2"},
        Lookup{"DottedFallsBackOneLevel", kFile, "client.node1", "user", "exporter"},
        Lookup{"DottedFallsBackTwoLevels", kFile, "client.node1.tls", "user", "exporter"},
        Lookup{"DottedFallsBackToMiddle", kFile, "client.node1.tls", "host", "db2"},
        Lookup{"UndeclaredDottedFallsBack", kFile, "client.node9", "user", "exporter"},
        Lookup{"MissingKey", kFile, "client", "password", std::nullopt},
        Lookup{"MissingSection", kFile, "server", "user", std::nullopt},
        Lookup{"MultiLineBackQuoted", "[s]\npw = `one #\n  two;\n\nthree` ignored\nafter = x\n",
               "s", "pw", "one #\n  two;\n\nthree"},
        Lookup{"LineAfterMultiLineValue", "[s]\npw = `one\ntwo`\nafter = x\n", "s", "after", "x"},
        Lookup{"MultiLineTripleQuoted", "[s]\npw = \"\"\"a`b\n[not a section]\n\"c\"\"\"\n", "s",
               "pw", "a`b\n[not a section]\n\"c"},
        Lookup{"CrlfLineEnds", "[s]\r\nuser = u\r\npw = `a\r\nb`\r\n", "s", "pw", "a\nb"},
        Lookup{"CrlfPlainValue", "[s]\r\nuser = u\r\n", "s", "user", "u"},
        Lookup{"ByteOrderMark", "\xEF\xBB\xBFuser = u\n", "", "user", "u"},
        Lookup{"NoFinalNewline", "[s]\nuser = u", "s", "user", "u"},
        Lookup{"SectionHeaderComment", "[ s ] # note\nk = v\n", "s", "k", "v"},
        Lookup{"ExplicitDefaultMerges", "a = 1\n[x]\n[DEFAULT]\nb = 2\n", "", "a", "1"}),
    [](const testing::TestParamInfo<Lookup>& info) { return std::string(info.param.name); });

TEST(IniTest, HasSection) {
  auto file = File::Parse(kFile);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->HasSection("client"));
  EXPECT_TRUE(file->HasSection("client.node1"));
  EXPECT_TRUE(file->HasSection(""));
  EXPECT_FALSE(file->HasSection("client.node9"));
  EXPECT_FALSE(file->HasSection("CLIENT"));

  auto no_default = File::Parse("[client]\nuser = u\n");
  ASSERT_TRUE(no_default.ok());
  EXPECT_FALSE(no_default->HasSection(""));
  EXPECT_TRUE(no_default->HasSection("client"));
}

struct Bad {
  const char* text;
  const char* error;
};

void PrintTo(const Bad& c, std::ostream* os) { *os << c.error; }

class IniErrorTest : public testing::TestWithParam<Bad> {};

TEST_P(IniErrorTest, Reports) {
  auto file = File::Parse(GetParam().text);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, IniErrorTest,
    testing::Values(Bad{"a = 1\n\n[client\n", "line 3: unclosed section header"},
                    Bad{"[]\n", "line 1: empty section name"},
                    Bad{"[a] b\n", "line 1: unexpected text after section header"},
                    Bad{"[a]\n = v\n", "line 2: missing key name before delimiter"},
                    // The line where the value began, not the last line read.
                    Bad{"[a]\npw = `abc\ndef\nghi\n", "line 2: unclosed back-quoted value"},
                    Bad{"[a]\r\n\r\npw = \"\"\"abc\"\"\r\n", "line 3: unclosed triple-quoted value"}));

class IniLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/my.cnf").c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/my.cnf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(IniLoadTest, ReadsFile) {
  std::string path = Write("[client]\nuser = exporter\npassword = `s3#;cret`\n");
  auto file = File::Load(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->Get("client", "password"), "s3#;cret");
}

TEST_F(IniLoadTest, Errors) {
  std::string missing = dir_ + "/absent.cnf";
  auto file = File::Load(missing);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + missing + ": no such file or directory");

  file = File::Load(dir_);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "read " + dir_ + ": is a directory");

  std::string path = Write("[client\n");
  file = File::Load(path);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), path + ": line 1: unclosed section header");
}

// ------------------------------------------------ against the client's reader

// The client's own reader, when installed: what it makes of `key` in
// [section] of `path`, or nullopt when it prints no such key.
std::optional<std::string> ClientReading(const std::string& path, const std::string& section,
                                         const std::string& key, const std::string& scratch) {
  const std::string out = scratch + "/my_print_defaults.out";
  std::remove(out.c_str());
  platform::Error err = test_support::RunCommand({"my_print_defaults", "--defaults-file=" + path, section},
                                                 std::chrono::seconds(10), out);
  EXPECT_TRUE(err.ok()) << err.message();
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A value may hold a line feed (from "\n"), so options are found by the
  // "--" that begins each line; the last one of the key wins, as here.
  const std::string prefix = "--" + key + "=";
  std::optional<std::string> value;
  for (size_t pos = 0; pos < text.size();) {
    size_t next = text.find("\n--", pos);
    const size_t end = next == std::string::npos ? text.size() : next;
    std::string option = text.substr(pos, end - pos);
    if (option.rfind(prefix, 0) == 0) {
      value = option.substr(prefix.size());
      if (next == std::string::npos && !value->empty() && value->back() == '\n') value->pop_back();
    }
    pos = next == std::string::npos ? text.size() : next + 1;
  }
  return value;
}

bool ClientReaderInstalled() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    if (access((dirs.substr(start, colon - start) + "/my_print_defaults").c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

enum class Client {
  kAgrees,
  kDiffers,          // back quotes: the exporter's own form, which the client does not know
  kDiffersWarning,   // an unquoted value read as before, with a warning naming the key
};

struct ClientCase {
  const char* name;
  // Files by name; "my.cnf" is the one read. "@DIR@" stands for their directory.
  std::vector<std::pair<std::string, std::string>> files;
  std::string want;  // the value of password in [client]
  Client client;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

ClientCase Password(const char* name, const std::string& written, std::string want, Client client = Client::kAgrees) {
  return ClientCase{name, {{"my.cnf", "[client]\nuser = u\npassword = " + written + "\n"}}, std::move(want), client};
}

class ClientReadingTest : public testing::TestWithParam<ClientCase> {
 protected:
  void SetUp() override {
    auto dir = test_support::MakeTempDir("ini-client-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { test_support::RemoveTree(dir_); }

  std::string dir_;
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST_P(ClientReadingTest, SameAsTheClientOrWarned) {
  const ClientCase& c = GetParam();
  for (const auto& [name, text] : c.files) {
    const std::string path = dir_ + "/" + name;
    if (size_t slash = path.rfind('/'); slash > dir_.size()) mkdir(path.substr(0, slash).c_str(), 0700);
    std::ofstream(path, std::ios::binary) << ReplaceAll(text, "@DIR@", dir_);
  }
  const std::string main = dir_ + "/my.cnf";
  auto file = File::Load(main);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->Get("client", "password"), c.want);

  if (c.client == Client::kDiffersWarning) {
    ASSERT_EQ(file->warnings().size(), 1u);
    const std::string& warning = file->warnings()[0];
    EXPECT_EQ(warning.rfind(main + ": line 3: the value of password in [client] ", 0), 0u) << warning;
    const std::string written = c.files[0].second.substr(c.files[0].second.find("password = ") + 11);
    EXPECT_EQ(warning.find(written.substr(0, written.size() - 1)), std::string::npos) << warning;
    EXPECT_EQ(warning.find(c.want), std::string::npos) << warning;
  } else {
    EXPECT_TRUE(file->warnings().empty()) << file->warnings()[0];
  }

  if (!ClientReaderInstalled()) GTEST_SKIP() << "my_print_defaults is not installed (package mariadb-client)";
  const std::optional<std::string> client = ClientReading(main, "client", "password", dir_);
  if (c.client == Client::kAgrees) {
    EXPECT_EQ(client, c.want);
  } else {
    EXPECT_NE(client, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ClientReadingTest,
    testing::Values(
        Password("DoubleQuotes", R"("x7#y;z")", "x7#y;z"),
        Password("SingleQuotes", R"('x7#y;z')", "x7#y;z"),
        Password("OtherQuoteInside", R"("it's" )", "it's"),
        Password("Escapes", R"("q\"b\\c\'d\se\tf\ng")", "q\"b\\c'd e\tf\ng"),
        Password("UnknownEscapeKept", R"("a\qb")", "a\\qb"),
        Password("EscapedQuoteDoesNotClose", R"("a\"#b")", "a\"#b"),
        Password("CommentAfterQuotes", R"("x7" # note)", "x7"),
        // After a closed pair, ";" is no comment and the quotes stay.
        Password("SemicolonAfterQuotes", R"("x7" ; note)", "\"x7\" ; note"),
        Password("UnclosedQuote", R"("x7)", "\"x7"),
        Password("EmptyValue", "", ""),
        Password("EmptyQuotes", R"("")", ""),
        Password("HashRightAfterUnquoted", "x7#y", "x7"),
        Password("HashAfterUnquoted", "x7 #y", "x7"),
        Password("BackQuotes", "`x7#y;z`", "x7#y;z", Client::kDiffers),
        Password("SemicolonInUnquoted", "x7;y", "x7", Client::kDiffersWarning),
        Password("HashAfterQuoteInUnquoted", "it's #1", "it's", Client::kDiffersWarning),
        Password("BackslashInUnquoted", R"(x7\sy)", R"(x7\sy)", Client::kDiffersWarning),
        ClientCase{"Include",
                   {{"my.cnf", "[client]\nuser = u\n!include @DIR@/inc.cnf\n"},
                    {"inc.cnf", "[client]\npassword = \"x7#y\"\n"}},
                   "x7#y",
                   Client::kAgrees},
        // The including file's section goes on after the included one's.
        ClientCase{"SectionAfterInclude",
                   {{"my.cnf", "[client]\n!include @DIR@/inc.cnf\npassword = after\n"},
                    {"inc.cnf", "[other]\npassword = other\n"}},
                   "after",
                   Client::kAgrees},
        // In name order, the last one read wins; only ".cnf" files count.
        ClientCase{"IncludeDir",
                   {{"my.cnf", "[client]\npassword = first\n!includedir @DIR@/conf.d\n"},
                    {"conf.d/b.cnf", "[client]\npassword = from-b\n"},
                    {"conf.d/a.cnf", "[client]\npassword = from-a\n"},
                    {"conf.d/z.txt", "[client]\npassword = not-read\n"}},
                   "from-b",
                   Client::kAgrees}),
    [](const testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

TEST_F(IniLoadTest, IncludeErrorsNameTheLineAndTheFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string main = dir_ + "/my.cnf";
  const std::string missing = dir_ + "/absent.cnf";
  for (const Case& c : {
           Case{"[client]\n!include " + missing + "\n", main + ": line 2: open " + missing + ": no such file or directory"},
           Case{"!includedir " + missing + "\n", main + ": line 1: open " + missing + ": no such file or directory"},
           Case{"!inlcude x\n", main + ": line 1: unknown directive \"!inlcude x\"; the ones read are !include FILE and "
                                   "!includedir DIR"},
       }) {
    auto file = File::Load(Write(c.text));
    ASSERT_FALSE(file.ok()) << c.text;
    EXPECT_EQ(file.error().message(), c.error);
  }
  // A file that includes itself stops at the depth limit instead of looping.
  auto file = File::Load(Write("[client]\n!include " + main + "\n"));
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().message().find("nested more than 10 files deep"), std::string::npos)
      << file.error().message();
}

TEST_F(IniLoadTest, WarningLoggedOncePerProcess) {
  const std::string path = Write("[client]\nuser = u\npassword = s3;cret\n");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(File::Load(path).ok());
  const std::string log = testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t pos = log.find("the value of password in [client]"); pos != std::string::npos;
       pos = log.find("the value of password in [client]", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("level=warn"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3;cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3 "), std::string::npos) << log;
}

}  // namespace
}  // namespace platform::ini
