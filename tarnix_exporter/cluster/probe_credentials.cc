#include "tarnix_exporter/cluster/probe_credentials.h"

#include <string_view>
#include <vector>
#include <utility>

#include "tarnix_exporter/node/option_file.h"

namespace tarnix::cluster {
namespace {

constexpr char kDatabase[] = "information_schema";
// Prefix of the TLS configuration names of auth modules; "custom" stays the
// exporter's own.
constexpr char kTlsPrefix[] = "probe:";
// The section an auth module names, or the parent of the one it names.
constexpr std::string_view kClientSection = "client";
constexpr std::string_view kClientPrefix = "client.";
constexpr std::string_view kDefaultSection = "DEFAULT";

}  // namespace

ProbeCredentials::ProbeCredentials(const std::optional<std::string>& dsn,
                                   std::shared_ptr<const platform::ini::File> file,
                                   std::string file_path, std::string default_section)
    : file_path_(std::move(file_path)), default_section_(std::move(default_section)), file_(std::move(file)) {
  if (dsn.has_value()) base_.emplace(platform::sql::ParseDsn(*dsn));
}

std::shared_ptr<const platform::ini::File> ProbeCredentials::File() const {
  platform::MutexLock lock(&mu_);
  return file_;
}

bool ProbeCredentials::HasFile() const { return File() != nullptr; }

void ProbeCredentials::MarkInUse(const std::string& section) const {
  platform::MutexLock lock(&mu_);
  if (file_ != nullptr && file_->HasSection(section)) in_use_.insert(section);
}

platform::Error ProbeCredentials::CheckReplacement(const platform::ini::File& file) const {
  platform::MutexLock lock(&mu_);
  return CheckReplacementLocked(file);
}

platform::Error ProbeCredentials::CheckReplacementLocked(const platform::ini::File& file) const {
  // Keys before the first section line serve no probe: such a file is as
  // good as empty.
  const std::vector<std::string> names = file.SectionNames();
  if (names.empty() || (names.size() == 1 && names[0] == kDefaultSection)) {
    return platform::Error("it holds no section at all");
  }
  std::string dropped;
  for (const std::string& section : in_use_) {
    if (!file.HasSection(section)) dropped += (dropped.empty() ? "[" : ", [") + section + "]";
  }
  if (!dropped.empty()) return platform::Error("it would drop " + dropped + ", which probes use");
  return platform::Error();
}

platform::Error ProbeCredentials::Reload(std::shared_ptr<const platform::ini::File> file) {
  platform::MutexLock lock(&mu_);
  if (platform::Error err = CheckReplacementLocked(*file); !err.ok()) return err;
  file_ = std::move(file);
  sections_.clear();
  return platform::Error();
}

bool ProbeCredentials::HasModule(const std::string& auth_module) const {
  const std::string_view name = auth_module;
  const bool client_section =
      name == kClientSection || (name.size() > kClientPrefix.size() && name.starts_with(kClientPrefix));
  if (!client_section) return false;
  std::shared_ptr<const platform::ini::File> file = File();
  return file != nullptr && file->HasSection(auth_module);
}

std::string ProbeCredentials::UnknownModuleText(const std::string& auth_module) const {
  // The module name is the client's text: shown through the target quoting
  // rules would be overkill, but control bytes must not reach a log line.
  std::string shown;
  for (char c : auth_module.substr(0, 80)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
  return "unknown auth_module \"" + shown +
         "\": name a [client] or [client.NAME] section of the exporter's option file as written, "
         "e.g. auth_module=client.NAME";
}

platform::Result<platform::sql::Config> ProbeCredentials::ConfigFor(
    const std::string& section) const {
  {
    platform::MutexLock lock(&mu_);
    if (auto it = sections_.find(section); it != sections_.end()) return it->second;
  }
  const std::shared_ptr<const platform::ini::File> file = File();
  platform::Result<platform::sql::Config> made = [&]() -> platform::Result<platform::sql::Config> {
    if (file == nullptr) {
      return platform::Error("the option file " + file_path_ + " could not be read");
    }
    auto keys = node::SectionConfig(*file, section);
    if (!keys.ok()) return platform::Error(keys.error().message() + " in " + file_path_);
    platform::sql::Config config;
    config.user = keys->user;
    config.password = keys->password;
    config.dbname = kDatabase;
    config.server_pub_key = keys->server_public_key_path;
    if (!keys->ssl_ca.empty()) {
      const std::string name = kTlsPrefix + section;
      if (platform::Error err = node::RegisterTlsFiles(name, keys->ssl_ca, keys->ssl_cert, keys->ssl_key);
          !err.ok()) {
        return err.Wrap("failed to register the TLS configuration of [" + section + "]: ");
      }
      config.tls_name = name;
    }
    return config;
  }();
  platform::MutexLock lock(&mu_);
  // Two first probes of one section may both have made it; either result is
  // the same.
  return sections_.emplace(section, std::move(made)).first->second;
}

platform::Result<std::string> ProbeCredentials::DsnFor(const ProbeTarget& target,
                                                       const std::string& auth_module) const {
  platform::sql::Config config;
  if (auth_module.empty() && base_.has_value()) {
    if (!base_->ok()) return base_->error().Wrap("DATA_SOURCE_NAME: ");
    config = **base_;
  } else {
    if (!auth_module.empty() && !HasModule(auth_module)) {
      return platform::Error(UnknownModuleText(auth_module));
    }
    const std::string& name = auth_module.empty() ? default_section_ : auth_module;
    MarkInUse(name);
    auto section = ConfigFor(name);
    if (!section.ok()) return section.error();
    config = *section;
  }
  config.net = "tcp";
  config.addr = target.Address();
  return platform::sql::FormatDsn(config);
}

}  // namespace tarnix::cluster
