#include "tarnix_exporter/credentials.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "platform/sql/dsn.h"
#include "tarnix_exporter/mycnf.h"
#include "tarnix_exporter/redact.h"

namespace tarnix {
namespace {

bool DataSourceNameFromEnvironment() {
  const char* env = std::getenv("DATA_SOURCE_NAME");
  return env != nullptr && *env != '\0';
}

// Exits when the option file cannot be used.
std::string ReadDataSourceName(const Settings& s) {
  if (DataSourceNameFromEnvironment()) return std::getenv("DATA_SOURCE_NAME");
  auto composed = ParseMycnf(s.config_mycnf, s.config_section);
  if (!composed.ok()) {
    LOG_FATAL(composed.error().message() +
              "; set DATA_SOURCE_NAME, or point --config.my-cnf at an option file with a [" + s.config_section +
              "] section");
  }
  return *composed;
}

// A connection string that does not parse would fail every request.
std::string CheckedDataSourceName(const Settings& s) {
  const std::string dsn = ReadDataSourceName(s);
  if (platform::Result<platform::sql::Config> cfg = platform::sql::ParseDsn(dsn); !cfg.ok()) {
    LOG_INFO("DSN: not shown, it does not parse");
    LOG_FATAL("The connection string " +
              std::string(DataSourceNameFromEnvironment() ? "in DATA_SOURCE_NAME" : "made from " + s.config_mycnf) +
              " is unusable: " + cfg.error().message() +
              "; write it as user:password@tcp(host:port)/information_schema");
  }
  LOG_INFO("DSN: " + WithoutPassword(dsn));
  return dsn;
}

// The option file as probes read it (auth modules); null when it cannot be read.
std::shared_ptr<const platform::ini::File> LoadOptionFile(const std::string& path) {
  auto loaded = platform::ini::File::Load(path);
  if (!loaded.ok()) {
    LOG_INFO("Probes cannot use auth_module: " + loaded.error().message());
    return nullptr;
  }
  return std::make_shared<const platform::ini::File>(std::move(loaded).value());
}

}  // namespace

Credentials LoadCredentialsOrExit(const Settings& s) {
  const std::string dsn = CheckedDataSourceName(s);
  const bool from_env = DataSourceNameFromEnvironment();
  return Credentials{node::DataSource(dsn), from_env,
                     std::make_shared<cluster::ProbeCredentials>(
                         from_env ? std::optional<std::string>(dsn) : std::nullopt, LoadOptionFile(s.config_mycnf),
                         s.config_mycnf, s.config_section),
                     s.config_mycnf, s.config_section};
}

void Credentials::Reload() const {
  auto file = platform::ini::File::Load(mycnf);
  if (!file.ok()) return LogKept(file.error().message());
  auto next = std::make_shared<const platform::ini::File>(std::move(file).value());
  if (platform::Error err = probes->CheckReplacement(*next); !err.ok()) return LogRefused(err);
  std::optional<std::string> own;
  if (!from_environment) {
    auto composed = ParseMycnf(mycnf, section);
    if (composed.ok() && !platform::sql::ParseDsn(*composed).ok()) {
      composed = platform::Error("the connection string made from it does not parse");
    }
    if (!composed.ok()) return LogKept(composed.error().message());
    own = *composed;
  }
  // Checked again in one step with the swap: a probe may have named a
  // section meanwhile.
  if (platform::Error err = probes->Reload(std::move(next)); !err.ok()) return LogRefused(err);
  if (own.has_value()) dsn.Set(*own);
  LOG_INFO("SIGHUP: the option file " + mycnf + " was read again");
}

void Credentials::LogKept(const std::string& why) const {
  const bool probes_have_file = probes->HasFile();
  if (from_environment && !probes_have_file) {
    // With DATA_SOURCE_NAME the file only serves auth modules, and may
    // well not exist.
    LOG_INFO("SIGHUP: probes still cannot use auth_module: " + why);
    return;
  }
  LOG_ERROR("SIGHUP: reading the option file " + mycnf + " again failed; " +
            (from_environment ? "" : "the exporter keeps its last good credentials and ") +
            (probes_have_file ? "probes keep the auth modules of the last good read"
                              : "probes still cannot use auth_module") +
            ": " + why);
}

void Credentials::LogRefused(const platform::Error& why) const {
  LogKept("refused because " + why.message() +
          " (a half-written file reads that way too); restart the exporter to drop a section probes use");
}

}  // namespace tarnix
