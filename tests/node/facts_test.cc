// The facts readers against the simulated node: each reader's statement text
// exactly, and what each makes of the rows a node may send back. The two
// readers of one fact serve callers that need different answers to the same
// odd row, so every case states both.
#include "tarnix_exporter/node/facts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/pool.h"
#include "simnode/simnode.h"

namespace tarnix::node {
namespace {

using simnode::Response;
using simnode::Row;

constexpr char kRoleStatement[] = "select @@master_aggregator, @@port";
constexpr char kScrapeRoleStatement[] = "select IFNULL(@@master_aggregator, ''), @@port";
constexpr char kClusterIdStatement[] = "show cluster id";
constexpr char kSamplerClusterIdStatement[] = "SHOW CLUSTER ID";

Response Rows(size_t columns, std::vector<Row> rows) {
  std::vector<simnode::Column> names;
  for (size_t i = 0; i < columns; ++i) {
    std::string name = "c";
    name += std::to_string(i);  // not "c" + ...: g++ 12 warns of a false overlap in that
    names.push_back({std::move(name)});
  }
  return Response::ResultSet(std::move(names), std::move(rows));
}

// The row is sent, but an error takes the place of the result's end before it.
Response CutBeforeItsRow(Response r) {
  r.error_after_rows = 0;
  r.cut_short_error = {1317, "70100", "Query execution was interrupted"};
  return r;
}

// What a reader gave, in one comparable line: "error", "none" (no row read
// as not known), or the fields read.
std::string Shown(const platform::Result<RolePort>& r) {
  if (!r.ok()) return "error";
  return r->master + "|" + r->port + "|" + r->Text();
}
std::string Shown(const platform::Result<std::optional<RolePort>>& r) {
  if (!r.ok()) return "error";
  if (!r->has_value()) return "none";
  return (*r)->master + "|" + (*r)->port + "|" + (*r)->Text();
}
std::string Shown(const platform::Result<std::string>& r) { return r.ok() ? "id " + *r : "error"; }
std::string Shown(const platform::Result<std::optional<std::string>>& r) {
  if (!r.ok()) return "error";
  return r->has_value() ? "id " + **r : "none";
}

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<simnode::Server>(simnode::Scenario("u", "p"));
    ASSERT_TRUE(node_->Start().ok());
    auto pool = platform::sql::Pool::Open("u:p@tcp(127.0.0.1:" + std::to_string(node_->port()) + ")/");
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_ = *pool;
    pool_->SetMaxOpenConns(1);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // Both `statements` answer with `response` from now on; any other text
  // fails, so a reader that changed its statement fails every case.
  void Answer(const std::vector<const char*>& statements, const Response& response) {
    simnode::Scenario s("u", "p");
    for (const char* text : statements) s.AddExact(text, response);
    node_->SetScenario(std::move(s));
    node_->ClearLog();
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> texts;
    for (const simnode::Statement& st : node_->Statements()) texts.push_back(st.text);
    return texts;
  }

  std::unique_ptr<simnode::Server> node_;
  std::shared_ptr<platform::sql::Pool> pool_;
};

TEST_F(FactsTest, RoleAndPort) {
  struct Case {
    const char* name;
    Response response;
    std::string plain;   // ReadRolePort
    std::string scrape;  // ReadScrapeRolePort
  };
  const Case cases[] = {
      {"master aggregator", Rows(2, {{"self", "3306"}}), "self|3306|ma:3306", "self|3306|ma:3306"},
      {"child aggregator", Rows(2, {{"10.0.0.1:3306", "3307"}}), "10.0.0.1:3306|3307|ca:3307",
       "10.0.0.1:3306|3307|ca:3307"},
      {"leaf", Rows(2, {{"", "3308"}}), "|3308|leaf:3308", "|3308|leaf:3308"},
      // The scrape reads columns in order and stops at the first that does
      // not read; the other paths read each column on its own.
      {"NULL setting", Rows(2, {{std::nullopt, "3306"}}), "|3306|leaf:3306", "||leaf:"},
      {"NULL port", Rows(2, {{"self", std::nullopt}}), "self||ma:", "self||ma:"},
      // No row: a leaf for the other paths, not known for the scrape.
      {"no row", Rows(2, {}), "||leaf:", "none"},
      // The scrape reads only a row of exactly two columns.
      {"short row", Rows(1, {{"self"}}), "self||ma:", "||leaf:"},
      {"long row", Rows(3, {{"self", "3306", "x"}}), "self|3306|ma:3306", "||leaf:"},
      {"cut before its row", CutBeforeItsRow(Rows(2, {{"self", "3306"}})), "error", "error"},
      {"statement refused", Response::Error(1227, "42000", "Access denied"), "error", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer({kRoleStatement, kScrapeRoleStatement}, c.response);
    EXPECT_EQ(Shown(ReadRolePort(*pool_)), c.plain);
    EXPECT_EQ(Shown(ReadScrapeRolePort(*pool_)), c.scrape);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kRoleStatement, kScrapeRoleStatement}));
  }
}

TEST_F(FactsTest, ClusterId) {
  struct Case {
    const char* name;
    Response response;
    std::string lenient;  // ReadClusterId
    std::string strict;   // ReadClusterIdStrictly
  };
  const Case cases[] = {
      {"an id", Rows(1, {{"7f3a"}}), "id 7f3a", "id 7f3a"},
      {"NULL id", Rows(1, {{std::nullopt}}), "id ", "error"},
      {"no row", Rows(1, {}), "id ", "none"},
      {"two columns", Rows(2, {{"7f3a", "x"}}), "id ", "error"},
      // The strict reader asks nothing of a result that ends before a row.
      {"cut before its row", CutBeforeItsRow(Rows(1, {{"7f3a"}})), "error", "none"},
      {"statement refused", Response::Error(1227, "42000", "Access denied"), "error", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer({kClusterIdStatement, kSamplerClusterIdStatement}, c.response);
    EXPECT_EQ(Shown(ReadClusterId(*pool_)), c.lenient);
    EXPECT_EQ(Shown(ReadClusterIdStrictly(*pool_)), c.strict);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kClusterIdStatement, kSamplerClusterIdStatement}));
  }
}

TEST(RoleOfTest, OnlySelfIsTheMasterAggregator) {
  EXPECT_EQ(RoleOf("self"), kRoleMasterAggregator);
  EXPECT_EQ(RoleOf("Self"), kRoleChildAggregator);
  EXPECT_EQ(RoleOf("10.0.0.1:3306"), kRoleChildAggregator);
  EXPECT_EQ(RoleOf(""), kRoleLeaf);
}

}  // namespace
}  // namespace tarnix::node
