/*
 * Checks how a scripted node picks its answers, without starting a server. A statement is folded
 * to single blanks and matched against the rules in the order they were added, which gives a rule
 * index. That index and the number of earlier uses then select the response. The same rules can be
 * built in code or read from JSON, so the later tests check that each JSON form ends up in the
 * right response field and that malformed input is refused with a message naming the problem.
 */
#include "simnode/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace simnode {
namespace {

// Runs of blanks, tabs, CR and LF become one blank and vanish at both ends, so a statement laid
// out over several lines in the code can match a rule written on one line.
TEST(FoldWhitespaceTest, FoldsRunsAndTrims) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"  SELECT\t\t1 \r\n", "SELECT 1"},
      {"SELECT\n  a,\r\n  b\tFROM t", "SELECT a, b FROM t"},
      {" \t\r\n ", ""},
      {"", ""},
      {"a\vb", "a\vb"},  // only blank, tab, CR and LF fold
  };
  for (const Case& c : cases) EXPECT_EQ(FoldWhitespace(c.in), c.want) << c.in;
}

// Match returns the index of the rule, counted in the order of adding, or nullopt when no rule
// fits.
TEST(ScenarioTest, FirstMatchingRuleWinsAndPatternsMatchWholeText) {
  Scenario s("u", "p");
  s.AddExact("SELECT  1", Response::Ok(1));
  // This pattern fits SELECT 1 as well, so result 0 for that text below shows that the earlier
  // rule wins and not that the exact one is special.
  ASSERT_TRUE(s.AddPattern("SELECT [0-9]+", Response::Ok(2)).ok());
  ASSERT_TRUE(s.AddPattern("(?i)show .*", Response::Ok(3)).ok());

  EXPECT_EQ(s.Match("SELECT 1"), 0u);  // the exact rule's text was folded as well
  EXPECT_EQ(s.Match("SELECT 12"), 1u);
  EXPECT_EQ(s.Match("show tables"), 2u);
  EXPECT_EQ(s.Match("SELECT 12 FROM t"), std::nullopt);  // a pattern must cover the whole text
  EXPECT_EQ(s.Match("select 1"), std::nullopt);           // exact text is case-sensitive
}

// The second argument counts from zero, so 0 and 1 give the two listed responses, and 7, far past
// the end, gives the last one again.
TEST(ScenarioTest, SequenceRepeatsItsLastResponse) {
  Scenario s;
  s.AddExact("q", std::vector<Response>{Response::Ok(1), Response::Ok(2)});
  EXPECT_EQ(s.ResponseFor(0, 0).affected_rows, 1u);
  EXPECT_EQ(s.ResponseFor(0, 1).affected_rows, 2u);
  EXPECT_EQ(s.ResponseFor(0, 7).affected_rows, 2u);
}

TEST(ScenarioTest, BadPatternIsRefused) {
  Scenario s;
  platform::Error e = s.AddPattern("SELECT (", Response::Ok());
  EXPECT_FALSE(e.ok());
  // The group is never closed, so the pattern does not compile. The refused rule must not take up
  // an index, or later rules would shift.
  EXPECT_EQ(s.rule_count(), 0u);
}

TEST(ScenarioJsonTest, ReadsEveryResponseKind) {
  // One statement for each kind of answer. The rule indexes used below follow the order of this
  // array, so a new entry in the middle would shift the checks after it.
  auto s = Scenario::FromJson(R"({
    // comments are allowed
    "user": "app", "password": "pw", "set_ok": false,
    "default_error": {"code": 1105, "message": "nope"},
    "statements": [
      {"exact": "SELECT a, b, c, d", "delay_ms": 5,
       "columns": ["a", {"name": "b", "type": "longlong"}, {"name": "c", "type": "DOUBLE"}, "d"],
       "rows": [["x", 42, 1.5, null], ["y", -7, 2, true]]},
      {"pattern": "DELETE .*", "ok": {"affected_rows": 3}},
      {"exact": "UPDATE t", "ok": 4},
      {"exact": "bad", "error": {"code": 1146, "state": "42S02", "message": "no table"}},
      {"exact": "cut", "columns": ["x"], "rows": [[1], [2]],
       "error_after_rows": {"rows": 1, "code": 1317, "state": "70100", "message": "interrupted"}},
      {"exact": "gone", "columns": ["x"], "drop_after_rows": 0},
      {"exact": "seq", "sequence": [{"ok": 1}, {"error": {"code": 1}}]},
      {"exact": "hang", "ok": true, "hang": true},
      {"exact": "stall", "columns": ["x"], "stall_after_rows": 10},
      {"exact": "pause", "columns": ["x"], "stall_after_rows": {"rows": 2, "ms": 1500}}
    ]})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->user(), "app");
  EXPECT_EQ(s->password(), "pw");
  EXPECT_FALSE(s->answer_set_with_ok());
  EXPECT_EQ(s->default_error().code, 1105);
  // The JSON gave no state for this error, so the general SQL state HY000 is filled in.
  EXPECT_EQ(s->default_error().state, "HY000");
  ASSERT_EQ(s->rule_count(), 10u);
  EXPECT_FALSE(s->black_hole());
  EXPECT_FALSE(s->refuse_tls());

  const Response& rs = s->ResponseFor(0, 0);
  EXPECT_EQ(rs.kind, Response::Kind::kResultSet);
  EXPECT_EQ(rs.delay_ms, 5);
  ASSERT_EQ(rs.columns.size(), 4u);
  // A column given as a bare name gets the string type. Type names are accepted in either case, as
  // longlong and DOUBLE show.
  EXPECT_EQ(rs.columns[0].type, ColumnType::kVarString);
  EXPECT_EQ(rs.columns[1].type, ColumnType::kLongLong);
  EXPECT_EQ(rs.columns[2].type, ColumnType::kDouble);
  ASSERT_EQ(rs.rows.size(), 2u);
  // Every value is kept as text, whatever its JSON type: 42 becomes "42" and true becomes "1",
  // while null becomes an empty optional and not an empty string.
  EXPECT_EQ(rs.rows[0], (Row{"x", "42", "1.5", std::nullopt}));
  EXPECT_EQ(rs.rows[1], (Row{"y", "-7", "2", "1"}));

  // The affected row count can be given inside an object, as here, or directly as a number, as in
  // the next rule.
  EXPECT_EQ(s->ResponseFor(1, 0).affected_rows, 3u);
  EXPECT_EQ(s->ResponseFor(2, 0).affected_rows, 4u);
  const Response& err = s->ResponseFor(3, 0);
  EXPECT_EQ(err.kind, Response::Kind::kError);
  EXPECT_EQ(err.error.code, 1146);
  EXPECT_EQ(err.error.state, "42S02");
  EXPECT_EQ(err.error.message, "no table");
  const Response& cut = s->ResponseFor(4, 0);
  // The error that cuts a result short is kept apart from the plain `error` field, since this
  // response is still a result set that first sends one row.
  EXPECT_EQ(cut.error_after_rows, 1u);
  EXPECT_EQ(cut.cut_short_error.code, 1317);
  // Zero is a valid count: the connection drops before any row is sent.
  EXPECT_EQ(s->ResponseFor(5, 0).drop_after_rows, 0u);
  EXPECT_EQ(s->ResponseFor(6, 0).kind, Response::Kind::kOk);
  // The sequence has two entries, so use 5 falls back to the last one, the error.
  EXPECT_EQ(s->ResponseFor(6, 5).kind, Response::Kind::kError);
  EXPECT_TRUE(s->ResponseFor(7, 0).hang);
  // The count is taken as written even though this statement lists no rows. The plain number form
  // leaves the pause at 0 ms, while the object form in the next rule sets both values.
  EXPECT_EQ(s->ResponseFor(8, 0).stall_after_rows, 10u);
  EXPECT_EQ(s->ResponseFor(8, 0).stall_ms, 0);
  EXPECT_EQ(s->ResponseFor(9, 0).stall_after_rows, 2u);
  EXPECT_EQ(s->ResponseFor(9, 0).stall_ms, 1500);

  // The user, password and statements are all left out here, so none of them is required.
  auto faulty = Scenario::FromJson(R"({"black_hole": true, "refuse_tls": true})");
  ASSERT_TRUE(faulty.ok()) << faulty.error().message();
  EXPECT_TRUE(faulty->black_hole());
  EXPECT_TRUE(faulty->refuse_tls());
}

TEST(ScenarioJsonTest, RejectsMalformedScenarios) {
  struct Case {
    const char* json;
    // Only a part of the message is given, so the text around it may change without breaking the
    // test.
    const char* message_part;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"usr": "a"})", "unknown key \"usr\""},
      {R"({"statements": [{"columns": ["a"]}]})", "exactly one of \"exact\" and \"pattern\""},
      {R"({"statements": [{"exact": "a", "pattern": "a", "ok": 0}]})", "exactly one of"},
      {R"({"statements": [{"exact": "a"}]})", "exactly one of \"columns\", \"ok\", \"error\""},
      {R"({"statements": [{"exact": "a", "ok": 0, "error": {"code": 1}}]})", "exactly one of"},
      {R"({"statements": [{"pattern": "a(", "ok": 0}]})", "bad pattern"},
      {R"({"statements": [{"exact": "a", "columns": [{"name": "x", "type": "INTEGER"}]}]})",
       "unknown column type"},
      {R"({"statements": [{"exact": "a", "columns": ["x"], "rows": [[1, 2]]}]})", "row 0 must be an array of 1"},
      {R"({"statements": [{"exact": "a", "columns": ["x"], "rows": [[[1]]]}]})", "a value must be"},
      {R"({"statements": [{"exact": "a", "error": {"code": 1, "state": "123"}}]})", "five characters"},
      {R"({"statements": [{"exact": "a", "error": {"code": 70000}}]})", "\"code\" must be"},
      {R"({"statements": [{"exact": "a", "ok": 0, "error_after_rows": {"rows": 1, "code": 1}}]})",
       "\"error_after_rows\" needs \"columns\""},
      {R"({"statements": [{"exact": "a", "columns": ["x"], "error_after_rows": {"code": 1}}]})",
       "\"rows\" is missing"},
      {R"({"statements": [{"exact": "a", "ok": 0, "delay_ms": -1}]})", "non-negative integer"},
      {R"({"statements": [{"exact": "a", "sequence": []}]})", "non-empty array"},
      {R"({"statements": [{"exact": "a", "sequence": [{"ok": 0}], "ok": 0}]})", "unknown key \"ok\""},
      {R"({"statements": [{"exact": "a", "colums": ["x"]}]})", "unknown key \"colums\""},
      {R"({"statements": [{"exact": "a", "ok": 0, "stall_after_rows": 1}]})",
       "\"stall_after_rows\" needs \"columns\""},
      {R"({"statements": [{"exact": "a", "columns": ["x"], "stall_after_rows": {"ms": 1}}]})",
       "\"rows\" is missing"},
      {R"({"statements": [{"exact": "a", "ok": 0, "hang": 1}]})", "\"hang\" must be true or false"},
      {R"({"black_hole": "yes"})", "\"black_hole\" must be true or false"},
  };
  for (const Case& c : cases) {
    auto s = Scenario::FromJson(c.json);
    // The error can be read only when parsing failed, so an accepted scenario has to end the test
    // here.
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_NE(s.error().message().find(c.message_part), std::string::npos)
        << c.json << " gave: " << s.error().message();
  }
}

TEST(ScenarioJsonTest, LoadFileNamesTheFileInErrors) {
  auto missing = Scenario::LoadFile("/nonexistent/scenario.json");
  ASSERT_FALSE(missing.ok());
  // The path has to appear in the message, because a caller with several files could not tell
  // otherwise which one failed.
  EXPECT_NE(missing.error().message().find("/nonexistent/scenario.json"), std::string::npos);

  // The path is a macro that has to be defined when this test is built. Loading the example here
  // catches a change to the format that would leave it unreadable.
  auto example = Scenario::LoadFile(SIMNODE_EXAMPLE_SCENARIO);
  ASSERT_TRUE(example.ok()) << example.error().message();
  EXPECT_GT(example->rule_count(), 0u);
}

}  // namespace
}  // namespace simnode
