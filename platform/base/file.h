// Whole-file reads of configuration, certificates and keys, bounded so that
// no file an operator (or whoever can write a watched folder) puts in place
// can block the process or take its memory: a FIFO, a device, a directory or
// a huge sparse file is refused at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace platform {

// The most a configuration file, collector file or key may hold.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;
// The most a certificate or CA bundle may hold: a system's whole set of
// roots is a few hundred KiB, so this leaves room for any real one.
inline constexpr size_t kMaxCertificateFileBytes = size_t{16} << 20;

// The content of the regular file at `path`, at most `max_bytes` of it.
// The file is opened without blocking (a FIFO without a writer would wait
// for ever), and what it is and how large it says it is are checked on the
// opened file, so a symbolic link is judged by what it points to and a
// file swapped after a check cannot slip through. A file that grows past
// the limit while being read is refused too.
//
// Fails with "open <path>: <reason>" (the system's text in lower case, e.g.
// "open /etc/x.cnf: no such file or directory"), "read <path>: is a
// directory", "read <path>: is a FIFO, not a regular file" (likewise a
// character device, block device or socket), or "read <path>: larger than
// 1 MiB (4294967296 bytes); is this the right file?".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxFileBytes);

// What identifies a file's content without reading it, for watchers that
// read a file again only when it changed: a rewrite in place changes the
// size or a time, a rename over it the inode. Equal stamps of one path mean
// the file is very probably the same.
struct FileStamp {
  std::string path;
  int error = 0;  // errno of stat(2), 0 when the file exists
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` now, following symbolic links.
FileStamp StampFile(std::string path);

// The checks of ReadFile without the read: for a file another library opens
// itself, so that it never meets a FIFO or a huge file there.
Error CheckFile(const std::string& path, size_t max_bytes = kMaxFileBytes);

// "1 MiB", "16 MiB", "512 KiB" or "100 bytes": a limit as messages show it.
std::string ByteSizeText(size_t bytes);

}  // namespace platform
