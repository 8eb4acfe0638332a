#include "platform/sql/tls.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform::sql {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, TLSConfig> configs;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: used by threads until exit
  return *t;
}

}  // namespace

void RegisterTLSConfig(const std::string& name, TLSConfig config) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.configs[name] = std::move(config);
}

std::optional<TLSConfig> LookupTLSConfig(const std::string& name) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.configs.find(name);
  if (it == t.configs.end()) return std::nullopt;
  return it->second;
}

void DeregisterTLSConfig(const std::string& name) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.configs.erase(name);
}

}  // namespace platform::sql
