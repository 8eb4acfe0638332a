#include "tarnix_exporter/redact.h"

namespace tarnix {

std::string WithoutPassword(std::string_view dsn) {
  // A malformed string without "/" is searched whole, so that its password
  // cannot slip through either.
  const size_t slash = dsn.rfind('/');
  const size_t at = dsn.substr(0, slash == std::string_view::npos ? dsn.size() : slash).rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  const size_t colon = dsn.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string shown(dsn.substr(0, colon));
  shown.append(dsn.substr(at));
  return shown;
}

}  // namespace tarnix
