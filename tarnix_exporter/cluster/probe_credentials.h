// ProbeCredentials: the user, password and TLS settings a probe logs in with,
// and the connection string they make with the probe's target.
//
// The target's host and port are placed into a parsed connection
// configuration and the string is written by platform::sql::FormatDsn, which
// refuses anything that would read back differently; text from the request
// is never pasted into a connection string.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/ini/ini.h"
#include "platform/sql/dsn.h"
#include "tarnix_exporter/cluster/probe_target.h"

namespace tarnix::cluster {

// Safe for concurrent use.
class ProbeCredentials {
 public:
  // `dsn`: DATA_SOURCE_NAME when that variable is set (its user, password
  // and parameters serve probes without an auth module), else nullopt, and
  // the option file's `default_section` serves them.
  // `file`: the option file read at start-up, or null when it could not be
  // read; `file_path` names it in messages.
  ProbeCredentials(const std::optional<std::string>& dsn,
                   std::shared_ptr<const platform::ini::File> file, std::string file_path,
                   std::string default_section);

  // Whether `auth_module` names a section of the option file that probes may
  // use: "client" or "client.<name>", as written in the file. Other
  // sections (a backup tool's, say) hold credentials meant for other uses.
  bool HasModule(const std::string& auth_module) const EXCLUDES(mu_);
  // The answer to a probe naming an unknown auth module. It names the module
  // and what a valid one looks like, never the option file's path: the
  // client may be anyone who reaches the port.
  std::string UnknownModuleText(const std::string& auth_module) const;

  // Whether an option file is in force: false when none could be read at
  // start-up and no re-read has succeeded since.
  bool HasFile() const EXCLUDES(mu_);

  // Why `file` must not replace the one in force, or success: a file that
  // holds no section at all (keys before the first section line count as
  // none), or lacks a section a probe has named since
  // start-up (as its auth_module, or the default section without
  // DATA_SOURCE_NAME), would take credentials away from probes that use
  // them; a half-written file reads like that. The error names the
  // sections, e.g. "it would drop [client.leaves], which probes use". So
  // dropping a section once used takes a restart.
  platform::Error CheckReplacement(const platform::ini::File& file) const EXCLUDES(mu_);

  // Puts a newly read option file in force (SIGHUP) unless CheckReplacement
  // refuses it, which leaves the one in force; the sections made from the
  // old one are forgotten.
  platform::Error Reload(std::shared_ptr<const platform::ini::File> file) EXCLUDES(mu_);

  // The connection string for `target` with the credentials of `auth_module`
  // (empty: the default ones). A section gives user and password (a key
  // missing from a dotted section comes from its parent, "client.x" from
  // "client") and, with ssl-ca, ssl-cert and ssl-key, a TLS configuration of
  // its own, checked and registered once. Error texts never hold the
  // password: "no user or password specified under [<s>] in <file>", the
  // TLS file error, or FormatDsn's.
  platform::Result<std::string> DsnFor(const ProbeTarget& target,
                                       const std::string& auth_module) const EXCLUDES(mu_);

 private:
  // The connection settings of `section`, made once for the file in force.
  platform::Result<platform::sql::Config> ConfigFor(const std::string& section) const
      EXCLUDES(mu_);
  std::shared_ptr<const platform::ini::File> File() const EXCLUDES(mu_);
  // Records that a probe named `section` of the file in force.
  void MarkInUse(const std::string& section) const EXCLUDES(mu_);
  platform::Error CheckReplacementLocked(const platform::ini::File& file) const REQUIRES(mu_);

  // The parsed DATA_SOURCE_NAME, or why it does not parse.
  std::optional<platform::Result<platform::sql::Config>> base_;
  const std::string file_path_;
  const std::string default_section_;

  mutable platform::Mutex mu_;
  std::shared_ptr<const platform::ini::File> file_ GUARDED_BY(mu_);
  // Only sections present in the file (or the default one) are kept, so the
  // map cannot grow with what clients send.
  mutable std::map<std::string, platform::Result<platform::sql::Config>> sections_
      GUARDED_BY(mu_);
  // Sections probes have named since start-up; a re-read must keep them.
  // Bounded like sections_: only names some file in force held.
  mutable std::set<std::string> in_use_ GUARDED_BY(mu_);
};

}  // namespace tarnix::cluster
