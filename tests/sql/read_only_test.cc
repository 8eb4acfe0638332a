// The read-only check: what it lets through, what it refuses, and how a
// refused word hides (case, comments, quotes, a dot).
#include "platform/sql/read_only.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::sql {
namespace {

TEST(ReadOnlyStatementTest, StatementsThatOnlyRead) {
  for (const char* sql : {"SELECT 1", "  /* why */ -- and how\n select 1;  ", "# note\nSHOW CREATE TABLE t",
                          "WITH x AS (SELECT 1) SELECT * FROM x", "EXPLAIN SELECT 1", "DESCRIBE t",
                          "SELECT REPLACE(name, '-', '_'), TRUNCATE (x, 2) FROM t",
                          "SELECT 'DELETE; DROP' AS `update`, \"it''s\" FROM t", "SELECT t.update FROM t"}) {
    EXPECT_TRUE(CheckReadOnlyStatement(sql).ok()) << sql << ": " << CheckReadOnlyStatement(sql).message();
  }
  for (const char* sql : {"", "-- only a comment", "SET @a = 1", "SELECT 1 FOR UPDATE", "SELECT 1 /*! , SLEEP(1) */",
                          "SELECT 1; SELECT 2", "SELECT 'open", "SELECT 1 /* open",
                          "SELECT * FROM t LOCK IN SHARE MODE", "EXPLAIN ANALYZE DELETE FROM t", "select 1 into @a"}) {
    EXPECT_FALSE(CheckReadOnlyStatement(sql).ok()) << sql;
  }
}

// Functions that move a sequence or take a lock, however they are written;
// a read-only transaction would stop neither.
TEST(ReadOnlyStatementTest, SequenceAndLockFunctions) {
  const struct {
    const char* sql;
    const char* error;  // "" when it may run
  } cases[] = {
      {"SELECT NEXTVAL(app.s) AS v", "holds NEXTVAL, which changes a sequence or takes a lock"},
      {"select nextval (s)", "holds NEXTVAL"},
      {"SELECT app.s.nextval", "holds NEXTVAL"},
      {"SELECT SETVAL(s, 5000)", "holds SETVAL"},
      {"SELECT LASTVAL(s), CURRVAL(s)", "holds LASTVAL"},
      {"SELECT NEXT VALUE FOR s", "holds NEXT VALUE FOR, which reads or moves a sequence"},
      {"SELECT next /* x */ -- y\n value for s", "holds NEXT VALUE FOR"},
      {"SELECT PREVIOUS VALUE FOR s", "holds PREVIOUS VALUE FOR"},
      {"SELECT GET_LOCK('x', 0)", "holds GET_LOCK"},
      {"SELECT RELEASE_LOCK('x'), RELEASE_ALL_LOCKS()", "holds RELEASE_LOCK"},
      {"SELECT `get_lock` ('x', 0)", "calls GET_LOCK"},
      {"SELECT \"Get_Lock\"/**/('x', 0)", "calls GET_LOCK"},
      {"SHOW STATUS WHERE GET_LOCK('x', 0)", "holds GET_LOCK"},
      {"SHOW VARIABLES WHERE NEXTVAL(s)", "holds NEXTVAL"},
      {"SELECT 'NEXTVAL(s)', 'GET_LOCK' AS `get_lock`, `next` FROM t", ""},
      {"SELECT next, value FROM t", ""},
      {"SELECT IS_FREE_LOCK('x')", ""},
  };
  for (const auto& c : cases) {
    const platform::Error err = CheckReadOnlyStatement(c.sql);
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << c.sql << ": " << err.message();
    } else {
      EXPECT_EQ(err.message().substr(0, std::string(c.error).size()), c.error) << c.sql << ": " << err.message();
    }
  }
}

// The text a client sends: up to a final ";", without the blanks before it;
// a ";" in quotes or a comment ends nothing.
TEST(ReadOnlyStatementTest, WhereTheStatementEnds) {
  const struct {
    const char* sql;
    const char* sent;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"SELECT 1 ;  \n", "SELECT 1"},
      {"\n  SELECT 1\n\t", "\n  SELECT 1"},
      {"SELECT ';' /* ; */ ; -- after", "SELECT ';' /* ; */"},
      {"SELECT 1 -- no end\n", "SELECT 1 -- no end"},
  };
  for (const auto& c : cases) {
    size_t end = 0;
    const std::string_view sql = c.sql;
    ASSERT_TRUE(CheckReadOnlyStatementAt(sql, &end).ok()) << c.sql;
    EXPECT_EQ(sql.substr(0, end), c.sent) << c.sql;
  }
}

}  // namespace
}  // namespace platform::sql
