#include "platform/sql/mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/record.h"
#include "platform/sql/pool.h"
#include "tests/sampler/test_node.h"

namespace {

using platform::json::Field;
using platform::json::Kind;
using platform::json::Schema;
using platform::json::Values;
using sampler_test::Node;
using sampler_test::Result;

constexpr Field kKeyFields[] = {
    {"name", "name", Kind::kText, false},
    {"id", "id", Kind::kUint64, false},
};
constexpr Field kValFields[] = {
    {"small", "small", Kind::kInt32, false},
    {"big", "big", Kind::kInt64, false},
    {"ratio", "ratio", Kind::kFloat64, false},
};
constexpr Schema kKeys{kKeyFields};
constexpr Schema kVals{kValFields};

// Runs `statement` on `node` and scans its first row into a keys+values record.
platform::Error ScanFirstRow(Node& node, const std::string& statement, std::vector<Values>* record) {
  auto pool = platform::sql::Pool::Open(node.Dsn());
  EXPECT_TRUE(pool.ok());
  auto rows = (*pool)->Query(statement);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  if (!rows.ok()) return rows.error();
  EXPECT_TRUE(rows->Next());
  platform::sql::Mapper mapper({&kKeys, &kVals}, rows->Columns());
  *record = {platform::json::NewValues(kKeys), platform::json::NewValues(kVals)};
  platform::Error err = mapper.Scan(*rows, *record);
  rows->Close();
  (*pool)->Close();
  return err;
}

TEST(Mapper, FillsFieldsOfEveryPartByColumnName) {
  auto scenario = sampler_test::NewScenario();
  // Columns in an order unlike the schemas', spanning both parts.
  scenario.AddExact("SELECT good", Result({"ratio", "id", "small", "name", "big"},
                                          {{"0.25", "18446744073709551615", "-2147483648", "n1",
                                            "-9223372036854775808"}}));
  Node node(std::move(scenario));
  std::vector<Values> record;
  platform::Error err = ScanFirstRow(node, "SELECT good", &record);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(std::get<std::string>(record[0][0]), "n1");
  EXPECT_EQ(std::get<uint64_t>(record[0][1]), UINT64_MAX);
  EXPECT_EQ(std::get<int32_t>(record[1][0]), INT32_MIN);
  EXPECT_EQ(std::get<int64_t>(record[1][1]), INT64_MIN);
  EXPECT_EQ(std::get<double>(record[1][2]), 0.25);
}

TEST(Mapper, RowFailsOnUnknownColumnOrValueThatDoesNotFit) {
  struct Case {
    const char* what;
    std::string column;
    simnode::Value value;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"unknown column", "extra", std::string("1"), "missing destination name extra"},
      {"column name differs in case", "Name", std::string("x"), "missing destination name Name"},
      {"NULL into text", "name", std::nullopt, "NULL"},
      {"NULL into number", "big", std::nullopt, "NULL"},
      {"text into number", "big", std::string("12abc"), "invalid syntax"},
      {"fraction into integer", "big", std::string("1.5"), "fraction"},
      {"negative into unsigned", "id", std::string("-1"), "negative"},
      {"above int32", "small", std::string("2147483648"), "out of range"},
      {"below int32", "small", std::string("-2147483649"), "out of range"},
      {"above uint64", "id", std::string("18446744073709551616"), "out of range"},
      {"text into float", "ratio", std::string("fast"), "invalid syntax"},
  };
  auto scenario = sampler_test::NewScenario();
  for (size_t i = 0; i < cases.size(); ++i) {
    scenario.AddExact("SELECT case" + std::to_string(i), Result({cases[i].column}, {{cases[i].value}}));
  }
  Node node(std::move(scenario));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::vector<Values> record;
    platform::Error err = ScanFirstRow(node, "SELECT case" + std::to_string(i), &record);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(cases[i].error_part), std::string::npos) << err.message();
  }
}

}  // namespace
