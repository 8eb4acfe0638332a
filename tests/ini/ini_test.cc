#include "platform/ini/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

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
        Lookup{"SemicolonCutsPlainValue", kFile, "client", "semi_pw", "ab"},
        // The comment starts inside the quotes, so the pair is no longer a pair.
        Lookup{"HashCutsDoubleQuoted", kFile, "client", "dq_pw", "\"ab"},
        Lookup{"SemicolonCutsSingleQuoted", kFile, "client", "sq_pw", "'ab"},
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

}  // namespace
}  // namespace platform::ini
