#include "tarnix_exporter/role.h"


namespace tarnix {

std::string RolePortText(Role role, const std::string& port) {
  switch (role) {
    case kRoleMasterAggregator:
      return "ma:" + port;
    case kRoleChildAggregator:
      return "ca:" + port;
    default:
      return "leaf:" + port;
  }
}

}  // namespace tarnix
