// Table schema and table statistics scrapers.
#include "scrape_fixture.h"
#include "tarnix_exporter/collector/info_schema_tables.h"
#include "tarnix_exporter/collector/info_schema_tablestats.h"

namespace tarnix::collector::testing {
namespace {

using simnode::Response;
using simnode::Scenario;

const char kSchemaList[] =
    "SELECT SCHEMA_NAME FROM information_schema.schemata WHERE SCHEMA_NAME NOT IN ('tarnix', "
    "'cluster', 'information_schema', 'sharding')";

std::string TableQuery(const std::string& literal) {
  return "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ifnull(ENGINE, 'NONE') as ENGINE, "
         "ifnull(VERSION, '0') as VERSION, ifnull(ROW_FORMAT, 'NONE') as ROW_FORMAT, "
         "ifnull(TABLE_ROWS, '0') as TABLE_ROWS, ifnull(DATA_LENGTH, '0') as DATA_LENGTH, "
         "ifnull(INDEX_LENGTH, '0') as INDEX_LENGTH, ifnull(DATA_FREE, '0') as DATA_FREE, "
         "ifnull(CREATE_OPTIONS, 'NONE') as CREATE_OPTIONS FROM information_schema.tables WHERE "
         "TABLE_SCHEMA = " + literal;
}

std::vector<simnode::Column> TableColumns() {
  return {Text("TABLE_SCHEMA"), Text("TABLE_NAME"), Text("TABLE_TYPE"), Text("ENGINE"),
          Int("VERSION"),       Text("ROW_FORMAT"), Int("TABLE_ROWS"),  Int("DATA_LENGTH"),
          Int("INDEX_LENGTH"),  Int("DATA_FREE"),   Text("CREATE_OPTIONS")};
}

simnode::Row TableRow(const std::string& schema, const std::string& table) {
  return {schema, table, "BASE TABLE", "Columnstore", "10", "Compressed",
          "1250", "8192", "4096", "0", "partitioned"};
}

TEST(QuoteSqlStringTest, QuotesAndBackslashesEscaped) {
  EXPECT_EQ(QuoteSqlString("app"), "'app'");
  EXPECT_EQ(QuoteSqlString(""), "''");
  EXPECT_EQ(QuoteSqlString("it's"), "'it\\'s'");
  EXPECT_EQ(QuoteSqlString("a\\b"), "'a\\\\b'");
  EXPECT_EQ(QuoteSqlString("x' OR '1'='1"), "'x\\' OR \\'1\\'=\\'1'");
}

class TableSchemaTest : public ScrapeTest {};

TEST_F(TableSchemaTest, EveryListedSchemaQueriedWithAnExactLiteral) {
  Scenario scenario;
  scenario.AddExact(kSchemaList,
                    Response::ResultSet({Text("SCHEMA_NAME")}, {{"app"}, {"it's"}, {"back\\slash"}}));
  scenario.AddExact(TableQuery("'app'"),
                    Response::ResultSet(TableColumns(), {TableRow("app", "users"),
                                                         {"app", "v", "VIEW", "NONE", "0", "NONE",
                                                          "0", "0", "0", "0", "NONE"}}));
  scenario.AddExact(TableQuery("'it\\'s'"),
                    Response::ResultSet(TableColumns(), {TableRow("it's", "quoted")}));
  scenario.AddExact(TableQuery("'back\\\\slash'"),
                    Response::ResultSet(TableColumns(), {TableRow("back\\slash", "slashed")}));
  StartNode(std::move(scenario));
  platform::Error err = Scrape(ScrapeTableSchema());
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(Statements(), (std::vector<std::string>{kSchemaList, TableQuery("'app'"),
                                                    TableQuery("'it\\'s'"),
                                                    TableQuery("'back\\\\slash'")}));
  auto series = sink_.series();
  ASSERT_EQ(series.size(), 20u);  // five per table
  const std::vector<std::string> names = {
      "tarnix_info_schema_table_version", "tarnix_info_schema_table_rows",
      "tarnix_info_schema_table_size", "tarnix_info_schema_table_size",
      "tarnix_info_schema_table_size"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(series[i].name, names[i]);
  EXPECT_EQ(series[0].labels, (std::map<std::string, std::string>{{"schema", "app"},
                                                                  {"table", "users"},
                                                                  {"type", "BASE TABLE"},
                                                                  {"engine", "Columnstore"},
                                                                  {"row_format", "Compressed"},
                                                                  {"create_options", "partitioned"}}));
  EXPECT_EQ(series[0].value, 10);
  EXPECT_EQ(series[1].value, 1250);
  EXPECT_EQ(series[2].labels.at("component"), "data_length");
  EXPECT_EQ(series[2].value, 8192);
  EXPECT_EQ(series[3].labels.at("component"), "index_length");
  EXPECT_EQ(series[3].value, 4096);
  EXPECT_EQ(series[4].labels.at("component"), "data_free");
  EXPECT_EQ(sink_.Value("tarnix_info_schema_table_rows", {{"schema", "it's"}, {"table", "quoted"}}),
            1250);
  EXPECT_EQ(sink_.Value("tarnix_info_schema_table_rows",
                        {{"schema", "back\\slash"}, {"table", "slashed"}}),
            1250);
}

TEST_F(TableSchemaTest, FlagPiecesAreUsedUnchanged) {
  Scenario scenario;
  ASSERT_TRUE(scenario.AddPattern("SELECT TABLE_SCHEMA.*", Response::ResultSet(TableColumns(), {})).ok());
  StartNode(std::move(scenario));
  {
    FlagOverride<std::string> dbs(&table_schema_databases, "app, billing,");
    EXPECT_TRUE(Scrape(ScrapeTableSchema()).ok());
  }
  {
    FlagOverride<std::string> dbs(&table_schema_databases, "");
    EXPECT_TRUE(Scrape(ScrapeTableSchema()).ok());
  }
  EXPECT_EQ(Statements(), (std::vector<std::string>{TableQuery("'app'"), TableQuery("' billing'"),
                                                    TableQuery("''"), TableQuery("''")}));
}

TEST_F(TableSchemaTest, UnreadableRowOrFailingQueryEndsTheScrape) {
  Scenario scenario;
  scenario.AddExact(kSchemaList,
                    Response::ResultSet({Text("SCHEMA_NAME")}, {{"a"}, {"b"}, {"c"}}));
  simnode::Row null_type = TableRow("a", "t2");
  null_type[2] = std::nullopt;
  scenario.AddExact(TableQuery("'a'"),
                    std::vector<Response>{
                        Response::ResultSet(TableColumns(), {TableRow("a", "t1"), null_type}),
                        Response::ResultSet(TableColumns(), {TableRow("a", "t1")}),
                    });
  scenario.AddExact(TableQuery("'b'"), Response::Error(1146, "42S02", "no such view"));
  StartNode(std::move(scenario));

  platform::Error err = Scrape(ScrapeTableSchema());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("TABLE_TYPE"), std::string::npos) << err.message();
  EXPECT_EQ(sink_.series().size(), 5u) << "the first table's series stay sent";

  err = Scrape(ScrapeTableSchema());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("no such view"), std::string::npos) << err.message();
  auto statements = Statements();
  ASSERT_EQ(statements.size(), 5u);
  EXPECT_EQ(statements.back(), TableQuery("'b'")) << "schema c is never read";
  EXPECT_EQ(pool_->OpenConnections(), 1);
}

TEST_F(TableSchemaTest, NoUserSchemasNoQueries) {
  Scenario scenario;
  scenario.AddExact(kSchemaList, Response::ResultSet({Text("SCHEMA_NAME")}, {}));
  StartNode(std::move(scenario));
  EXPECT_TRUE(Scrape(ScrapeTableSchema()).ok());
  EXPECT_EQ(Statements().size(), 1u);
  EXPECT_TRUE(sink_.series().empty());
}

class TableStatTest : public ScrapeTest {};

const char kTableStats[] =
    "SELECT DATABASE_NAME, TABLE_NAME, 'total' ORDINAL, PARTITION_TYPE, sum(ROWS) rows, "
    "sum(MEMORY_USE) memory_use, count(distinct ORDINAL) ordinals FROM "
    "information_schema.table_statistics group by 1, 2, 4 order by 1, 2, 4";

std::vector<simnode::Column> StatColumns() {
  return {Text("DATABASE_NAME"), Text("TABLE_NAME"), Text("ORDINAL"), Text("PARTITION_TYPE"),
          Int("rows"), Int("memory_use"), Int("ordinals")};
}

TEST_F(TableStatTest, ThreeSeriesPerRow) {
  Scenario scenario;
  scenario.AddExact(kTableStats,
                    Response::ResultSet(StatColumns(),
                                        {{"app", "orders", "total", "Master", "9800000", "734003200", "16"},
                                         {"app", "cur", std::nullopt, "Reference", "180", "65536", "1"}}));
  StartNode(std::move(scenario));
  ASSERT_TRUE(Scrape(ScrapeTableStat()).ok());
  EXPECT_EQ(Statements(), std::vector<std::string>{kTableStats});
  EXPECT_EQ(sink_.Names(), (std::vector<std::string>{
                               "tarnix_info_schema_table_statistics_rows",
                               "tarnix_info_schema_table_statistics_memory_use",
                               "tarnix_info_schema_table_statistics_ordinals",
                               "tarnix_info_schema_table_statistics_rows",
                               "tarnix_info_schema_table_statistics_memory_use",
                               "tarnix_info_schema_table_statistics_ordinals"}));
  const std::map<std::string, std::string> orders = {
      {"schema", "app"}, {"table", "orders"}, {"ordinal", "total"}, {"type", "Master"}};
  EXPECT_EQ(sink_.Value("tarnix_info_schema_table_statistics_rows", orders), 9800000);
  EXPECT_EQ(sink_.Value("tarnix_info_schema_table_statistics_memory_use", orders), 734003200);
  EXPECT_EQ(sink_.Value("tarnix_info_schema_table_statistics_ordinals", orders), 16);
  EXPECT_EQ(sink_.series()[3].labels.at("ordinal"), "") << "a NULL ordinal reads as empty";
}

TEST_F(TableStatTest, NullNameOrNegativeSumFails) {
  Scenario scenario;
  scenario.AddExact(kTableStats,
                    std::vector<Response>{
                        Response::ResultSet(StatColumns(),
                                            {{std::nullopt, "t", "total", "Master", "1", "1", "1"}}),
                        Response::ResultSet(StatColumns(),
                                            {{"d", "t", "total", "Master", "-1", "1", "1"}}),
                    });
  StartNode(std::move(scenario));
  EXPECT_FALSE(Scrape(ScrapeTableStat()).ok());
  EXPECT_FALSE(Scrape(ScrapeTableStat()).ok());
  EXPECT_TRUE(sink_.series().empty());
}

}  // namespace
}  // namespace tarnix::collector::testing
