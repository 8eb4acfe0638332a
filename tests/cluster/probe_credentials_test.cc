#include "tarnix_exporter/cluster/probe_credentials.h"

#include <gtest/gtest.h>

#include "platform/sql/dsn.h"

namespace tarnix::cluster {
namespace {

constexpr char kPassword[] = "pw-Secret#1@:/?()";

std::shared_ptr<const platform::ini::File> OptionFile() {
  auto file = platform::ini::File::Parse(std::string("[client]\nuser = exporter\npassword = `") +
                                         kPassword +
                                         "`\nhost = db-main\nport = 3310\n"
                                         "[client.leaves]\nuser = leaf_reader\n"
                                         "[nouser]\npassword = `" + kPassword + "`\n"
                                         "[client.badtls]\nuser = u\nssl-ca = /nonexistent/ca.pem\n"
                                         "[backup]\nuser = root\npassword = other\n");
  EXPECT_TRUE(file.ok()) << file.error().message();
  return std::make_shared<const platform::ini::File>(std::move(file).value());
}

platform::sql::Config ParsedFor(const ProbeCredentials& credentials, const char* target,
                                const std::string& module) {
  auto dsn = credentials.DsnFor(ParseProbeTarget(target).value(), module);
  EXPECT_TRUE(dsn.ok()) << dsn.error().message();
  if (!dsn.ok()) return {};
  auto config = platform::sql::ParseDsn(*dsn);
  EXPECT_TRUE(config.ok()) << config.error().message();
  return config.ok() ? *config : platform::sql::Config{};
}

// The target replaces host and port, whatever the password holds; the
// section's own host and port play no part.
TEST(ProbeCredentials, SectionsGiveUserAndPasswordTheTargetGivesTheAddress) {
  ProbeCredentials credentials(std::nullopt, OptionFile(), "/etc/x.cnf", "client");
  platform::sql::Config c = ParsedFor(credentials, "[fd00::7]:3307", "");
  EXPECT_EQ(c.user, "exporter");
  EXPECT_EQ(c.password, kPassword);
  EXPECT_EQ(c.net, "tcp");
  EXPECT_EQ(c.addr, "[fd00::7]:3307");
  EXPECT_EQ(c.dbname, "information_schema");
  EXPECT_EQ(c.tls_name, "");

  c = ParsedFor(credentials, "leaf-2.example", "client.leaves");
  EXPECT_EQ(c.user, "leaf_reader");
  EXPECT_EQ(c.password, kPassword);  // from [client], the dotted section's parent
  EXPECT_EQ(c.addr, "leaf-2.example:3306");
}

TEST(ProbeCredentials, DataSourceNameServesProbesWithoutAnAuthModule) {
  ProbeCredentials credentials(
      std::string("exporter:") + kPassword +
          "@unix(/run/node.sock)/information_schema?tls=skip-verify&timeout=5s",
      OptionFile(), "/etc/x.cnf", "client");
  platform::sql::Config c = ParsedFor(credentials, "127.0.0.7:3307", "");
  EXPECT_EQ(c.user, "exporter");
  EXPECT_EQ(c.password, kPassword);
  EXPECT_EQ(c.net, "tcp");
  EXPECT_EQ(c.addr, "127.0.0.7:3307");
  EXPECT_EQ(c.tls_name, "skip-verify");
  EXPECT_EQ(c.timeout, std::chrono::seconds(5));
  // An auth module still reads the option file.
  EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "client.leaves").user, "leaf_reader");
}

TEST(ProbeCredentials, FailuresNameWhatIsMissingAndNeverThePassword) {
  ProbeCredentials credentials(std::nullopt, OptionFile(), "/etc/x.cnf", "client");
  ProbeCredentials no_file(std::nullopt, nullptr, "/etc/missing.cnf", "client");
  ProbeCredentials own_section_without_user(std::nullopt, OptionFile(), "/etc/x.cnf", "nouser");
  ProbeCredentials bad_dsn(std::string("u:") + kPassword + "@tcp(h:1)/db?nonsense=1", nullptr,
                           "/etc/missing.cnf", "client");
  const ProbeTarget target = ParseProbeTarget("127.0.0.7").value();
  struct Case {
    const ProbeCredentials* credentials;
    const char* module;
    const char* text;
  } cases[] = {
      {&credentials, "client.nosuch",
       "unknown auth_module \"client.nosuch\": name a [client] or [client.NAME] section of the exporter's option "
       "file as written, e.g. auth_module=client.NAME"},
      // Sections for other uses are no modules, present or not.
      {&credentials, "backup", "unknown auth_module \"backup\""},
      {&credentials, "nouser", "unknown auth_module \"nouser\""},
      {&credentials, "clientx", "unknown auth_module \"clientx\""},
      {&own_section_without_user, "", "no user or password specified under [nouser] in /etc/x.cnf"},
      {&credentials, "client.badtls",
       "failed to register the TLS configuration of [client.badtls]: open /nonexistent/ca.pem"},
      {&no_file, "client.x", "unknown auth_module \"client.x\""},
      {&no_file, "", "the option file /etc/missing.cnf could not be read"},
      {&bad_dsn, "", "DATA_SOURCE_NAME: invalid DSN: unknown parameter \"nonsense\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    auto dsn = c.credentials->DsnFor(target, c.module);
    ASSERT_FALSE(dsn.ok());
    EXPECT_EQ(dsn.error().message().rfind(c.text, 0), 0u) << dsn.error().message();
    EXPECT_EQ(dsn.error().message().find("pw-Secret"), std::string::npos);
    if (std::string_view(c.text).starts_with("unknown")) {
      EXPECT_EQ(dsn.error().message().find(".cnf"), std::string::npos) << dsn.error().message();
    }
  }
  EXPECT_TRUE(credentials.HasModule("client.leaves"));
  EXPECT_FALSE(credentials.HasModule("client.other"));  // a fallback parent makes no module
  EXPECT_FALSE(credentials.HasModule("backup"));

  // A file read again replaces the sections made from the old one.
  auto reread = platform::ini::File::Parse(
      "[client]\nuser = exporter\n[client.leaves]\nuser = renamed\npassword = x\n[client.badtls]\nuser = u\n");
  ASSERT_TRUE(reread.ok());
  ASSERT_TRUE(credentials.Reload(std::make_shared<const platform::ini::File>(std::move(reread).value())).ok());
  EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "client.leaves").user, "renamed");
}

// A file caught half-written on SIGHUP parses, and would take from probes
// the credentials they use: refused, naming what it would drop; the file in
// force keeps serving.
TEST(ProbeCredentials, ReReadNeverDropsSectionsProbesUse) {
  auto parse = [](const std::string& text) {
    auto file = platform::ini::File::Parse(text);
    EXPECT_TRUE(file.ok()) << file.error().message();
    return std::make_shared<const platform::ini::File>(std::move(file).value());
  };
  ProbeCredentials credentials(std::string("exporter:pw@tcp(127.0.0.1:3306)/information_schema"),
                               parse("[client]\nuser = c\n[client.a]\nuser = a\n[client.b]\nuser = b\n"
                                     "[client.unused]\nuser = u\n"),
                               "/etc/x.cnf", "client");
  EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "client.a").user, "a");
  EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "client.b").user, "b");
  EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "").user, "exporter");  // DATA_SOURCE_NAME: no section used

  struct Case {
    const char* text;
    const char* refusal;  // "" when the file is taken
  } cases[] = {
      {"", "it holds no section at all"},
      {"# nothing but a comment\n", "it holds no section at all"},
      {"user = a\npassword = pw\n", "it holds no section at all"},  // keys before any section line
      {"[client.a]\nuser = a\n[cli", nullptr},                       // does not parse: the caller's case
      {"[client.a]\nuser = a\n", "it would drop [client.b], which probes use"},
      {"[client]\nuser = c\n", "it would drop [client.a], [client.b], which probes use"},
      {"[client.a]\nuser = a2\n[client.b]\nuser = b2\n", ""},  // unused sections may go
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(platform::ini::File::Parse(c.text).ok());
      continue;
    }
    std::shared_ptr<const platform::ini::File> next = parse(c.text);
    platform::Error checked = credentials.CheckReplacement(*next);
    platform::Error reloaded = credentials.Reload(next);
    EXPECT_EQ(checked.message(), c.refusal);
    EXPECT_EQ(reloaded.message(), c.refusal);
    if (*c.refusal != '\0') {
      EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "client.b").user, "b");
    }
  }
  EXPECT_EQ(ParsedFor(credentials, "127.0.0.7", "client.b").user, "b2");
  EXPECT_FALSE(credentials.HasModule("client.unused"));
  EXPECT_TRUE(credentials.HasFile());
  EXPECT_FALSE(ProbeCredentials(std::nullopt, nullptr, "/etc/missing.cnf", "client").HasFile());
}

}  // namespace
}  // namespace tarnix::cluster
