#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::json {
namespace {

struct DoubleCase {
  double in;
  const char* want;
};

TEST(AppendDoubleTest, ShortestTextInPlainOrExponentForm) {
  const DoubleCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {1, "1"},
      {100, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},  // lower bound of plain form, inclusive
      {-0.000001, "-0.000001"},
      {0.0000012345, "0.0000012345"},
      {0.0000001, "1e-7"},
      {0.00000099, "9.9e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},  // largest double below 1e21
      {1e21, "1e+21"},                                     // upper bound, exclusive
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Exponents of three and two digits.
      {1e-300, "1e-300"},
      {1e-10, "1e-10"},
      {9007199254740991.0, "9007199254740991"},  // largest exact whole number below 2^53
      {-4503599627370497.0, "-4503599627370497"},
      {9007199254740993.0, "9007199254740992"},
      {1e15, "1000000000000000"},
      {123.456, "123.456"},
  };
  for (const DoubleCase& c : cases) {
    std::string out = "x";
    ASSERT_TRUE(AppendDouble(&out, c.in).ok());
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
    // What we write must read back to the very same double.
    EXPECT_EQ(nlohmann::json::parse(out.substr(1)).get<double>(), c.in) << c.want;
  }
}

TEST(AppendDoubleTest, NonFiniteFailsAndWritesNothing) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, message] : cases) {
    std::string out = "keep";
    platform::Error err = AppendDouble(&out, v);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(out, "keep");
  }
}

struct QuoteCase {
  const char* name;
  std::string in;
  const char* want;
};

TEST(AppendQuotedTest, Escaping) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "plain text", R"("plain text")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x00\x01\x1f\x08\x0c", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"DEL is kept", "\x7f", "\"\x7f\""},
      {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"two to four byte UTF-8 kept", "é€😀\u2027\u202a", "\"é€😀\u2027\u202a\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"truncated three-byte", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"truncated at end", "ab\xf0\x9f\x98", R"("ab\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead bytes", "\xff\xfe\xf5", R"("\ufffd\ufffd\ufffd")"},
      {"mixed", "<\xff\n\u2028é", R"("\u003c\ufffd\n\u2028é")"},
  };
  for (const QuoteCase& c : cases) {
    std::string out;
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(WriterTest, PlacesCommasAndNests) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Int(-9223372036854775807 - 1);
  w.Key("b");
  w.Uint(18446744073709551615u);
  w.Key("c");
  w.BeginArray();
  w.String("x");
  w.Null();
  w.Bool(true);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Raw(R"({"r":1})");
  ASSERT_TRUE(w.Double(0.5).ok());
  w.EndArray();
  w.Key("d");
  w.BeginObject();
  w.Key("e");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":-9223372036854775808,"b":18446744073709551615,"c":["x",null,true,{},[],{"r":1},0.5],)"
            R"("d":{"e":false}})");

  w.Clear();
  w.BeginArray();
  w.Int(1);
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(w.str(), "[1,2]");
}

TEST(WriterTest, FailedDoubleLeavesTextAsBefore) {
  Writer w;
  w.BeginArray();
  w.Int(1);
  EXPECT_FALSE(w.Double(std::nan("")).ok());
  EXPECT_EQ(w.str(), "[1");
}

}  // namespace
}  // namespace platform::json
