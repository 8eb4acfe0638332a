#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/log/log.h"

namespace platform::flags {
namespace {

// A flag set shaped like the exporter's: every kind of flag and both
// validators of the logger.
class FlagsTest : public ::testing::Test {
 protected:
  FlagsTest() : fs_("tarnix_exporter") {
    fs_.SetOutput(&out_);
    fs_.Bool("sample.queries", "include mv_queries with sample.activities", false, &queries_);
    fs_.Int("collect.info_schema.processlist.min_time",
            "Minimum time a thread must be in each state to be counted", 0, &min_time_);
    fs_.String("web.listen-address", "Address to listen on for web interface and telemetry.", ":9104",
               &listen_);
    fs_.Bool("collect.heartbeat", "Collect from heartbeat", false, &heartbeat_);
    fs_.Bool("collect.events", "Collect from INFORMATION_SCHEMA.MV_EVENTS", true, &events_);
    fs_.String("log.level", "Only log messages with the given severity or above.", "info", &level_,
               platform::log::ValidateLevel);
    fs_.String("log.format", "Set the log target and format.", "logger:stderr", &format_,
               platform::log::ValidateFormat);
    fs_.String("secret.knob", "not for operators", "", &hidden_);
    fs_.Hide("secret.knob");
    fs_.AddAction("version", "Show application version.",
                  [](std::ostream& out) { out << "tarnix_exporter, version 1.2.3\n"; });
  }

  FlagSet fs_;
  std::ostringstream out_;
  bool queries_ = true, heartbeat_ = true, events_ = false;
  int64_t min_time_ = -1;
  std::string listen_, level_, format_, hidden_;
};

TEST_F(FlagsTest, DefinitionStoresDefaults) {
  EXPECT_FALSE(queries_);
  EXPECT_FALSE(heartbeat_);
  EXPECT_TRUE(events_);
  EXPECT_EQ(min_time_, 0);
  EXPECT_EQ(listen_, ":9104");
  EXPECT_EQ(level_, "info");
}

TEST_F(FlagsTest, AcceptedForms) {
  auto r = fs_.Parse({"--web.listen-address", "127.0.0.1:1", "--collect.info_schema.processlist.min_time=-5",
                      "--collect.heartbeat", "--no-collect.events", "--log.level=DEBUG",
                      "--log.format", "logger:stdout?json=true", "--secret.knob=x", "--sample.queries",
                      "--no-sample.queries"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Outcome::kRun);
  EXPECT_EQ(listen_, "127.0.0.1:1");
  EXPECT_EQ(min_time_, -5);
  EXPECT_TRUE(heartbeat_);
  EXPECT_FALSE(events_);
  EXPECT_FALSE(queries_);  // the later --no- wins
  EXPECT_EQ(level_, "DEBUG");
  EXPECT_EQ(format_, "logger:stdout?json=true");
  EXPECT_EQ(hidden_, "x");
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(FlagsTest, ValueEdgeCases) {
  // "=" splits at the first "=", an empty value is a value, a value may begin
  // with a single "-", and the last of repeated flags wins.
  ASSERT_TRUE(fs_.Parse({"--web.listen-address=a=b", "--log.format=logger:syslog?appname=x&local=1",
                         "--collect.info_schema.processlist.min_time", "-7",
                         "--collect.info_schema.processlist.min_time", "+9"})
                  .ok());
  EXPECT_EQ(listen_, "a=b");
  EXPECT_EQ(format_, "logger:syslog?appname=x&local=1");
  EXPECT_EQ(min_time_, 9);
  ASSERT_TRUE(fs_.Parse({"--web.listen-address="}).ok());
  EXPECT_EQ(listen_, "");
  ASSERT_TRUE(fs_.Parse({"--"}).ok());
}

TEST_F(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--foo"}, "unknown long flag '--foo'"},
      {{"--foo=1"}, "unknown long flag '--foo'"},
      {{"--no-web.listen-address"}, "unknown long flag '--no-web.listen-address'"},
      {{"--web.listen-address"}, "expected argument for flag '--web.listen-address'"},
      {{"--web.listen-address", "--collect.heartbeat"}, "expected argument for flag '--web.listen-address'"},
      {{"--collect.info_schema.processlist.min_time", "abc"},
       "invalid value \"abc\" for flag --collect.info_schema.processlist.min_time: not an integer"},
      {{"--collect.info_schema.processlist.min_time=1.5"},
       "invalid value \"1.5\" for flag --collect.info_schema.processlist.min_time: not an integer"},
      {{"--collect.info_schema.processlist.min_time="},
       "invalid value \"\" for flag --collect.info_schema.processlist.min_time: not an integer"},
      {{"--collect.info_schema.processlist.min_time=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag --collect.info_schema.processlist.min_time: out of range"},
      {{"--collect.heartbeat=true"}, "unexpected true"},
      {{"--no-collect.heartbeat=false"}, "unexpected false"},
      {{"--help=1"}, "unexpected 1"},
      {{"foo"}, "unexpected argument foo"},
      {{"-"}, "unexpected argument -"},
      {{"--", "foo"}, "unexpected argument foo"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-hv"}, "unknown short flag '-hv'"},
      {{"--log.level=verbose"}, "unknown log level \"verbose\""},
      {{"--log.format", "logger:syslog?local=7"}, "missing appname parameter"},
      {{"--log.format=stderr"}, "invalid scheme "},
      // An error before an action wins; the action is never reached.
      {{"--foo", "--help"}, "unknown long flag '--foo'"},
  };
  for (const Case& c : cases) {
    auto r = fs_.Parse(c.args);
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message) << c.args[0];
  }
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(FlagsTest, ActionsPrintAndAskToExit) {
  // Without help sections the long usage is the usage itself.
  for (const char* arg : {"--help", "-h", "--help-long"}) {
    std::ostringstream out;
    fs_.SetOutput(&out);
    auto r = fs_.Parse({arg, "--ignored-after-action"});
    ASSERT_TRUE(r.ok()) << arg;
    EXPECT_EQ(*r, Outcome::kExit);
    EXPECT_EQ(out.str(), fs_.Usage()) << arg;
  }
  std::ostringstream out;
  fs_.SetOutput(&out);
  auto r = fs_.Parse({"--web.listen-address=:1", "--version"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Outcome::kExit);
  EXPECT_EQ(out.str(), "tarnix_exporter, version 1.2.3\n");

  std::ostringstream man;
  fs_.SetOutput(&man);
  ASSERT_TRUE(fs_.Parse({"--help-man"}).ok());
  EXPECT_EQ(man.str(), fs_.ManPage());
}

// The manual page and the long usage come from the flag table and the
// program's sections; text that roff would take as markup arrives literally.
TEST_F(FlagsTest, ManualPageAndLongUsageCarryFlagsAndSections) {
  fs_.SetAbout("Prometheus exporter for a node", "First paragraph.\n\nSecond one.");
  fs_.AddHelpSection({"HTTP paths", "", {{"/metrics", "Metrics (--web.telemetry-path)."}}});
  fs_.AddHelpSection({"Environment", ".starts like a request\nback\\slash", {{"DATA_SOURCE_NAME", "x"}}});
  const std::string man = fs_.ManPage();
  for (const char* want : {
           ".TH TARNIX_EXPORTER 1 ",
           ".SH NAME\ntarnix_exporter \\- Prometheus exporter for a node\n",
           ".SH DESCRIPTION\n.PP\nFirst paragraph.\n.PP\nSecond one.\n",
           ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n",
           ".TP\n\\fB\\-\\-[no\\-]collect.heartbeat\\fR\nCollect from heartbeat (default: false)\n",
           ".TP\n\\fB\\-\\-web.listen\\-address\\fR=\\fI\":9104\"\\fR\n",
           ".TP\n\\fB\\-\\-collect.info_schema.processlist.min_time\\fR=\\fI0\\fR\n",
           ".SH \"HTTP PATHS\"\n.TP\n\\fB/metrics\\fR\nMetrics (\\-\\-web.telemetry\\-path).\n",
           ".SH \"ENVIRONMENT\"\n.PP\n\\&.starts like a request\nback\\eslash\n.TP\n\\fBDATA_SOURCE_NAME\\fR\nx\n",
       }) {
    EXPECT_NE(man.find(want), std::string::npos) << want << "\n--- in ---\n" << man;
  }
  EXPECT_EQ(man.find("secret.knob"), std::string::npos);
  EXPECT_LT(man.find(".SH OPTIONS"), man.find(".SH \"HTTP PATHS\""));

  EXPECT_EQ(fs_.LongUsage(), fs_.Usage() +
                                 "\nHTTP paths:\n  /metrics\n          Metrics (--web.telemetry-path).\n"
                                 "\nEnvironment:\n  .starts like a request\nback\\slash\n"
                                 "  DATA_SOURCE_NAME\n          x\n");
}

TEST_F(FlagsTest, UsageListsVisibleFlagsInDefinitionOrder) {
  const std::string expected =
      "usage: tarnix_exporter [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help\n"
      "          Show context-sensitive help (also try --help-long and --help-man).\n"
      "      --[no-]sample.queries\n"
      "          include mv_queries with sample.activities (default: false)\n"
      "      --collect.info_schema.processlist.min_time=0\n"
      "          Minimum time a thread must be in each state to be counted\n"
      "      --web.listen-address=\":9104\"\n"
      "          Address to listen on for web interface and telemetry.\n"
      "      --[no-]collect.heartbeat\n"
      "          Collect from heartbeat (default: false)\n"
      "      --[no-]collect.events\n"
      "          Collect from INFORMATION_SCHEMA.MV_EVENTS (default: true)\n"
      "      --log.level=\"info\"\n"
      "          Only log messages with the given severity or above.\n"
      "      --log.format=\"logger:stderr\"\n"
      "          Set the log target and format.\n"
      "      --version\n"
      "          Show application version.\n";
  EXPECT_EQ(fs_.Usage(), expected);
}

TEST(FlagSetDefinition, NameDefinedTwiceFailsParse) {
  FlagSet fs("p");
  bool a, b;
  fs.Bool("x", "", false, &a);
  fs.Bool("x", "", true, &b);
  auto r = fs.Parse({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "flag 'x' already defined");
}

// ParseOrExit talks to the real standard error stream and exits, so it runs
// in a death-test child.
void RunMain(std::vector<const char*> argv) {
  FlagSet fs("tarnix_exporter");
  std::string listen;
  bool heartbeat;
  fs.String("web.listen-address", "Address to listen on for web interface and telemetry.", ":9104", &listen);
  fs.Bool("collect.heartbeat", "Collect from heartbeat", false, &heartbeat);
  fs.AddAction("version", "Show application version.",
               [](std::ostream& out) { out << "tarnix_exporter, version 9\n"; });
  fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
  std::fprintf(stderr, "ran with %s\n", listen.c_str());
  std::exit(3);
}

TEST(ParseOrExit, ExitStatusesAndStderr) {
  const char* prog = "/opt/bin/tarnix_exporter";
  EXPECT_EXIT(RunMain({prog, "--collect.heartbeat=true"}), ::testing::ExitedWithCode(1),
              "^tarnix_exporter: error: unexpected true, try --help\n$");
  EXPECT_EXIT(RunMain({prog, "stray"}), ::testing::ExitedWithCode(1),
              "^tarnix_exporter: error: unexpected argument stray, try --help\n$");
  EXPECT_EXIT(RunMain({prog, "-h"}), ::testing::ExitedWithCode(0),
              "^usage: tarnix_exporter \\[<flags>\\]\n");
  EXPECT_EXIT(RunMain({prog, "--version"}), ::testing::ExitedWithCode(0), "^tarnix_exporter, version 9\n$");
  EXPECT_EXIT(RunMain({prog, "--web.listen-address", ":1"}), ::testing::ExitedWithCode(3), "^ran with :1\n$");
}

}  // namespace
}  // namespace platform::flags

namespace platform::flags {
namespace {

TEST(FlagSetDurationTest, ParsesAndShowsDefault) {
  FlagSet fs("prog");
  std::chrono::milliseconds timeout{};
  fs.Duration("web.idle-timeout", "Idle time.", std::chrono::minutes(5), &timeout);
  EXPECT_EQ(timeout, std::chrono::minutes(5));
  EXPECT_NE(fs.Usage().find("--web.idle-timeout=5m"), std::string::npos);
  auto r = fs.Parse({"--web.idle-timeout=250ms"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(timeout, std::chrono::milliseconds(250));
  auto bad = fs.Parse({"--web.idle-timeout", "10"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid value \"10\" for flag --web.idle-timeout: not a valid duration string: \"10\"");
}

}  // namespace
}  // namespace platform::flags

namespace platform::flags {
namespace {

// A repeatable flag keeps every value in order; the first one given replaces
// the default rather than joining it, and each value passes the validator.
TEST(FlagSetStringsTest, ValuesReplaceTheDefaultAndAccumulate) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {":9104"}},
      {{"--web.listen-address=:1"}, {":1"}},
      {{"--web.listen-address", ":1", "--log.level=x", "--web.listen-address=:2", "--web.listen-address="},
       {":1", ":2", ""}},
  };
  for (const Case& c : cases) {
    FlagSet fs("prog");
    std::vector<std::string> addresses;
    std::string other;
    fs.Strings("web.listen-address", "Address.", {":9104"}, &addresses);
    fs.String("log.level", "Level.", "info", &other);
    ASSERT_TRUE(fs.Parse(c.args).ok());
    EXPECT_EQ(addresses, c.want);
    // A later parse that names the flag not at all keeps them, as for any flag.
    ASSERT_TRUE(fs.Parse({}).ok());
    EXPECT_EQ(addresses, c.want);
  }
}

TEST(FlagSetStringsTest, ValidatorAndUsage) {
  FlagSet fs("prog");
  std::vector<std::string> values;
  fs.Strings("collect.min-interval", "NAME=DURATION. Repeatable.", {}, &values, [](std::string_view v) {
    return v.find('=') == std::string_view::npos ? platform::Error("no = in " + std::string(v)) : platform::Error();
  });
  EXPECT_TRUE(values.empty());
  EXPECT_NE(fs.Usage().find("--collect.min-interval=VALUE\n"), std::string::npos);
  auto bad = fs.Parse({"--collect.min-interval=a=1s", "--collect.min-interval=b"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no = in b");
  EXPECT_EQ(values, std::vector<std::string>{"a=1s"});
}

}  // namespace
}  // namespace platform::flags
