// How a connection string is shown to an operator: without its password.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// The connection string with the password left out. The user information
// ends at the last "@" before the last "/"; within it, the first ":" and
// everything after it up to that "@" are dropped, so "u:p@tcp(h:3306)/db"
// shows as "u@tcp(h:3306)/db". A string without user information, or
// without a password, is returned whole. Nothing else is changed.
std::string WithoutPassword(std::string_view dsn);

}  // namespace tarnix
