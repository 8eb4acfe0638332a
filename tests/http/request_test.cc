/*
 * Checks how a raw query string turns into an ordered list of decoded key and value pairs, how
 * lookups read that list, and how header names are matched. The parsing table compares whole pair
 * lists, so a lost duplicate or a changed order fails it. Lookups then run on one parsed list
 * holding `collect` and `collect[]` as separate keys.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(QueryValuesTest, ParsesTable) {
  struct Case {
    std::string raw;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"collect[]=a&collect[]=b", {{"collect[]", "a"}, {"collect[]", "b"}}},
      {"collect[]=", {{"collect[]", ""}}},
      {"flag", {{"flag", ""}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"k%5B%5D=x+y%20z", {{"k[]", "x y z"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},  // ";" is not a separator
      {"a=%zz&b=1&c%=2&d=%4", {{"b", "1"}}},  // malformed escapes drop their pair only
      {"=v&x==y", {{"", "v"}, {"x", "=y"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValues::Parse(c.raw).pairs(), c.want) << c.raw;
  }
}

TEST(QueryValuesTest, LookupsKeepOrderAndDistinguishBrackets) {
  QueryValues q = QueryValues::Parse("collect[]=events&collect=all&collect[]=info_schema.processlist&e=");
  EXPECT_EQ(q.All("collect[]"), (std::vector<std::string>{"events", "info_schema.processlist"}));
  EXPECT_EQ(q.All("collect"), (std::vector<std::string>{"all"}));
  EXPECT_EQ(q.Get("collect[]"), "events");
  EXPECT_TRUE(q.Has("e"));
  // Get gives an empty string for `e=` as well as for an absent key, so Has is the call that tells
  // them apart.
  EXPECT_EQ(q.Get("e"), "");
  EXPECT_FALSE(q.Has("missing"));
  EXPECT_EQ(q.Get("missing"), "");
  EXPECT_TRUE(q.All("missing").empty());
}

TEST(RequestTest, HeaderIgnoresCaseAndReturnsFirst) {
  Request r;
  r.headers = {{"accept-Encoding", "gzip"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("X-A"), "1");
  EXPECT_EQ(r.Header("Accept"), "");
}

}  // namespace
}  // namespace platform::http
