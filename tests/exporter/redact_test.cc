/*
 * Runs WithoutPassword over a table of DSNs: the password goes together with its colon and
 * everything else stays, so u:p@ss:w/rd@tcp(h:1)/db, whose password holds an @, a colon and a
 * slash, must give u@tcp(h:1)/db.
 */
#include "tarnix_exporter/redact.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(WithoutPasswordTest, LeavesOutPasswordOnly) {
  struct Case {
    const char* dsn;
    const char* shown;
  } cases[] = {
      {"exporter:secret@tcp(db1:3306)/information_schema", "exporter@tcp(db1:3306)/information_schema"},
      {"u:p@ss:w/rd@tcp(h:1)/db", "u@tcp(h:1)/db"},
      {"u:100%secret@unix(/tmp/x.sock)/db?tls=custom", "u@unix(/tmp/x.sock)/db?tls=custom"},
      {"u@tcp(h:1)/db", "u@tcp(h:1)/db"},
      {"tcp(h:1)/db", "tcp(h:1)/db"},
      {"/db", "/db"},
      {"u:%41@tcp(h%:1)/d%b", "u@tcp(h%:1)/d%b"},
      {"u:secret@tcp(h:1)", "u@tcp(h:1)"},  // malformed: still no password
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutPassword(c.dsn), c.shown) << c.dsn;
  }
}

}  // namespace
}  // namespace tarnix
