// Whole-file reads with the operating system's own error texts.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace platform {

// The content of the file at `path`. Fails with "open <path>: <reason>" or
// "read <path>: <reason>" (a directory opens but does not read), the reason
// being the system's text starting in lower case, e.g.
// "open /etc/x.cnf: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
