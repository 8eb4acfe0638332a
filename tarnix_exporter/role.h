// Role: what a node is in its cluster (node/facts.h reads it).
#pragma once

#include <cstdint>
#include <string>


namespace tarnix {

// One byte; a set of roles is the bitwise or of the values.
using Role = uint8_t;
constexpr Role kRoleUnknown = 0;  // the role query failed or has not run
constexpr Role kRoleLeaf = 1;
constexpr Role kRoleChildAggregator = 2;
constexpr Role kRoleMasterAggregator = 4;
constexpr Role kRoleMask = kRoleLeaf | kRoleChildAggregator | kRoleMasterAggregator;

// "ma:", "ca:" or "leaf:" for the role, followed by `port`.
std::string RolePortText(Role role, const std::string& port);


}  // namespace tarnix
