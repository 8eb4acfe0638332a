// The credentials the exporter and its probes log in with, and what SIGHUP
// reads again.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "tarnix_exporter/cluster/probe_credentials.h"
#include "tarnix_exporter/node/data_source.h"
#include "tarnix_exporter/settings.h"

namespace tarnix {

struct Credentials {
  node::DataSource dsn;
  // Whether the connection string comes from DATA_SOURCE_NAME rather than
  // the option file; probes then log in with its credentials too.
  bool from_environment;
  std::shared_ptr<cluster::ProbeCredentials> probes;
  std::string mycnf, section;

  // Reads the option file again: the exporter's own connection string, when
  // it comes from there, and the probes' sections. All or nothing: a file
  // that cannot be read or used, or that would take sections away from
  // probes, keeps what is in force, and the log says what that is.
  void Reload() const;

 private:
  // What a failed re-read leaves in force, said as it is.
  void LogKept(const std::string& why) const;
  void LogRefused(const platform::Error& why) const;
};

// The connection string of DATA_SOURCE_NAME when set and not empty, else
// composed from the option file, and the probes' credentials. Exits when
// neither gives a usable connection string; that string is never logged (it
// may hold a password where the redaction cannot find it).
Credentials LoadCredentialsOrExit(const Settings& s);

}  // namespace tarnix
