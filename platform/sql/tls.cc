#include "platform/sql/tls.h"

#include <map>
#include <utility>

#include "platform/base/no_destructor.h"
#include "platform/base/thread_annotations.h"

namespace platform::sql {
namespace {

// Filled at start-up and read by every connection the pools open.
struct Table {
  platform::Mutex mu;
  std::map<std::string, TlsConfig> configs GUARDED_BY(mu);
};

Table& Configs() {
  static platform::NoDestructor<Table> t;  // used by threads until exit
  return *t;
}

}  // namespace

void RegisterTlsConfig(const std::string& name, TlsConfig config) {
  Table& t = Configs();
  platform::MutexLock lock(&t.mu);
  t.configs[name] = std::move(config);
}

std::optional<TlsConfig> LookupTlsConfig(const std::string& name) {
  Table& t = Configs();
  platform::MutexLock lock(&t.mu);
  auto it = t.configs.find(name);
  if (it == t.configs.end()) return std::nullopt;
  return it->second;
}

void DeregisterTlsConfig(const std::string& name) {
  Table& t = Configs();
  platform::MutexLock lock(&t.mu);
  t.configs.erase(name);
}

}  // namespace platform::sql
