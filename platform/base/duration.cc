#include "platform/base/duration.h"

#include <cstdint>
#include <limits>

namespace platform {

namespace {

struct Unit {
  std::string_view name;
  int64_t ms;
};

// Largest first: the order a duration must be written in.
constexpr Unit kUnits[] = {
    {"y", 365LL * 24 * 3600 * 1000}, {"w", 7LL * 24 * 3600 * 1000}, {"d", 24LL * 3600 * 1000},
    {"h", 3600LL * 1000},           {"m", 60LL * 1000},            {"s", 1000},
    {"ms", 1},
};

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const Error invalid("not a valid duration string: \"" + std::string(text) + "\"");
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return Error("empty duration string");
  int64_t total = 0;
  size_t next_unit = 0;  // index into kUnits of the smallest unit not yet allowed
  size_t i = 0;
  while (i < text.size()) {
    int64_t n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return invalid;
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) return invalid;
    size_t end = i;
    while (end < text.size() && (text[end] < '0' || text[end] > '9')) ++end;
    std::string_view unit = text.substr(i, end - i);
    size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].name != unit) ++u;
    if (u == std::size(kUnits)) return invalid;
    if (n > std::numeric_limits<int64_t>::max() / kUnits[u].ms) return invalid;
    int64_t add = n * kUnits[u].ms;
    if (total > std::numeric_limits<int64_t>::max() - add) return invalid;
    total += add;
    next_unit = u + 1;
    i = end;
  }
  return std::chrono::milliseconds(total);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms <= 0) return "0s";
  std::string out;
  for (const Unit& u : kUnits) {
    if (ms >= u.ms) {
      out += std::to_string(ms / u.ms);
      out += u.name;
      ms %= u.ms;
    }
  }
  return out;
}

}  // namespace platform
