// DataSource: the connection string of the exporter's own node, as it stands
// now. It comes from DATA_SOURCE_NAME or the option file at start-up, and an
// option file read again (SIGHUP) replaces it while the exporter serves, so
// handlers ask for it at each request instead of keeping a copy.
//
//   node::DataSource source(dsn);          // a fixed string is a source too
//   handler = NewRolePortHandler(source);  // copies share one value
//   source.Set(reread);                    // later requests connect with it
#pragma once

#include <memory>
#include <string>

#include "platform/base/thread_annotations.h"

namespace tarnix::node {

// Thread-safe; copies share the value.
class DataSource {
 public:
  DataSource(std::string dsn);  // NOLINT(google-explicit-constructor): a string is a fixed source

  std::string Get() const;
  // Every copy gives `dsn` from now on.
  void Set(std::string dsn) const;

 private:
  struct Shared {
    mutable platform::Mutex mu;
    std::string dsn GUARDED_BY(mu);
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnix::node
