#include "tarnix_exporter/role.h"

#include "platform/log/log.h"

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

RoleResult getRole(platform::sql::Pool& db) {
  RoleResult result;
  auto rows = db.Query("select @@master_aggregator, @@port");
  if (!rows.ok()) {
    LOG_ERROR("Error querying for {ma,agg,leaf}");
    result.error = rows.error();
    return result;
  }
  std::string master;
  std::string port;
  if (rows->Next()) {
    // A NULL setting reads as the empty text; the port is read either way.
    if (rows->ColumnCount() > 0) master = std::string(rows->Raw(0).value_or(""));
    if (rows->ColumnCount() > 1) port = std::string(rows->Raw(1).value_or(""));
  } else if (platform::Error err = rows->Err(); !err.ok()) {
    // Cut before its row: the role is unknown, not a leaf.
    LOG_ERROR("Error querying for {ma,agg,leaf}: " + err.message());
    result.error = err;
    return result;
  }
  rows->Close();
  if (master == "self") {
    result.role = kRoleMasterAggregator;
  } else if (!master.empty()) {
    result.role = kRoleChildAggregator;
  } else {
    result.role = kRoleLeaf;
  }
  result.role_port = RolePortText(result.role, port);
  return result;
}

}  // namespace tarnix
