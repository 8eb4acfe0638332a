#include "platform/json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace platform::json {
namespace {

constexpr Field kPlanFields[] = {
    {"PLAN_ID", "plan_id", Kind::kText, false},
    {"COST", "cost", Kind::kFloat64, true},
};
constexpr Schema kPlan{kPlanFields};

constexpr Field kQueryFields[] = {
    {"NAME", "name", Kind::kText, false},
    {"NODE_ID", "node_id", Kind::kInt32, false},
    {"ELAPSED", "elapsed_ms", Kind::kInt64, true},
    {"ROWS", "rows", Kind::kUint64, true},
    {"CPU", "cpu", Kind::kFloat64, false},
    {"NOTE", "note", Kind::kText, true},
    {"", "plans", Kind::kList, false, &kPlan},
};
constexpr Schema kQuery{kQueryFields};

constexpr Field kAllOmitted[] = {
    {"A", "a", Kind::kText, true},
    {"B", "b", Kind::kInt32, true},
    {"C", "c", Kind::kInt64, true},
    {"D", "d", Kind::kUint64, true},
    {"E", "e", Kind::kFloat64, true},
    {"F", "f", Kind::kList, true, &kPlan},
};
constexpr Schema kSparse{kAllOmitted};

std::string Encode(const Schema& schema, const Values& values) {
  std::string out;
  platform::Error err = EncodeObject(schema, values, &out);
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

TEST(EncodeObjectTest, FieldsInOrderWithOmissionsAndLists) {
  struct Case {
    const char* name;
    Values values;
    const char* want;
  };
  List two_plans{{Values{std::string("p<1>"), 2.5}, Values{std::string("p2"), 0.0}}};
  const Case cases[] = {
      {"zeros and null list", NewValues(kQuery),
       R"({"name":"","node_id":0,"cpu":0,"plans":null})"},
      {"all set",
       Values{std::string("q\t1"), int32_t{-3}, int64_t{-1}, uint64_t{18446744073709551615u}, 1e21,
              std::string("n"), two_plans},
       R"({"name":"q\t1","node_id":-3,"elapsed_ms":-1,"rows":18446744073709551615,"cpu":1e+21,)"
       R"("note":"n","plans":[{"plan_id":"p\u003c1\u003e","cost":2.5},{"plan_id":"p2"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(kQuery, c.values), c.want) << c.name;
}

TEST(EncodeObjectTest, EverythingOmittedIsEmptyObject) {
  EXPECT_EQ(Encode(kSparse, NewValues(kSparse)), "{}");

  Values negative_zero = NewValues(kSparse);
  negative_zero[4] = -0.0;  // compares equal to zero, so it counts as empty
  EXPECT_EQ(Encode(kSparse, negative_zero), "{}");

  Values one = NewValues(kSparse);
  one[3] = uint64_t{7};
  EXPECT_EQ(Encode(kSparse, one), R"({"d":7})");
}

TEST(EncodeObjectTest, FailuresAppendNothing) {
  Values nan = NewValues(kQuery);
  nan[4] = std::nan("");
  Values nested_inf = NewValues(kQuery);
  nested_inf[6] = List{{Values{std::string("p"), HUGE_VAL}}};
  Values wrong_kind = NewValues(kQuery);
  wrong_kind[1] = int64_t{1};
  Values too_few = NewValues(kQuery);
  too_few.pop_back();

  const std::pair<const Values*, const char*> cases[] = {
      {&nan, "json: unsupported value: NaN"},
      {&nested_inf, "json: unsupported value: +Inf"},
      {&wrong_kind, "json: field node_id: value does not match its kind"},
      {&too_few, "json: record has 6 values for 7 fields"},
  };
  for (const auto& [values, message] : cases) {
    std::string out = "prefix";
    platform::Error err = EncodeObject(kQuery, *values, &out);
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(out, "prefix");
  }
}

}  // namespace
}  // namespace platform::json
