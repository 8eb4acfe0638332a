// Files put where a configuration, certificate or collector file is
// expected, of each kind that once blocked a reader for ever or filled its
// memory: a FIFO, a symbolic link to /dev/zero, a directory and a 4 GiB
// sparse file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace test_support {

struct HostileFile {
  std::string kind;  // "fifo", "dev-zero", "directory", "sparse"
  // What the bounded reader says of it, after "read <path>: ", for a file
  // limited to `max_bytes`.
  std::string Refusal(size_t max_bytes) const;
};

const std::vector<HostileFile>& HostileFiles();

// Puts a file of `kind` at `path` in place of whatever is there; a rename
// where it can be, so a watcher never sees the path missing.
platform::Error PlaceHostileFile(const HostileFile& file, const std::string& path);

}  // namespace test_support
