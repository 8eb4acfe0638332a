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
  std::map<std::string, TLSConfig> configs GUARDED_BY(mu);
};

Table& Configs() {
  static platform::NoDestructor<Table> t;  // used by threads until exit
  return *t;
}

}  // namespace

void RegisterTLSConfig(const std::string& name, TLSConfig config) {
  Table& t = Configs();
  platform::MutexLock lock(&t.mu);
  t.configs[name] = std::move(config);
}

std::optional<TLSConfig> LookupTLSConfig(const std::string& name) {
  Table& t = Configs();
  platform::MutexLock lock(&t.mu);
  auto it = t.configs.find(name);
  if (it == t.configs.end()) return std::nullopt;
  return it->second;
}

void DeregisterTLSConfig(const std::string& name) {
  Table& t = Configs();
  platform::MutexLock lock(&t.mu);
  t.configs.erase(name);
}

}  // namespace platform::sql
