// Role: what a node is in its cluster (node/facts.h reads it).
#pragma once

#include <cstdint>
#include <string>

namespace tarnix {

// One role, one bit of a byte.
using Role = uint8_t;
constexpr Role kRoleUnknown = 0;  // the role query failed or has not run
constexpr Role kRoleLeaf = 1;
constexpr Role kRoleChildAggregator = 2;
constexpr Role kRoleMasterAggregator = 4;

// Roles a scraper runs on: the bitwise or of Role values. The same byte as
// a Role, so that either converts without a cast, but a name of its own, so
// that a declaration says whether it holds one role or several.
using RoleSet = uint8_t;
constexpr RoleSet kRoleMask = kRoleLeaf | kRoleChildAggregator | kRoleMasterAggregator;

// Whether `role` is one of `roles`; kRoleUnknown never is.
constexpr bool HasRole(RoleSet roles, Role role) { return (roles & role) != 0; }

// "ma:", "ca:" or "leaf:" for the role, followed by `port`.
std::string RolePortText(Role role, const std::string& port);

}  // namespace tarnix
