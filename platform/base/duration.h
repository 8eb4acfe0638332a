// Durations written the way Prometheus writes them: "10s", "250ms", "5m",
// "1h30m", "0". Units: ms, s, m, h, d (24h), w (7d), y (365d); each unit at
// most once and from the largest down. A bare "0" is zero.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

// Fails with a message that quotes `text`, e.g.
// `not a valid duration string: "10"`.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back to `d`, e.g. "1m30s", "250ms", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace platform
