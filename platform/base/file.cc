#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/strings.h"
#include "platform/base/unique_fd.h"

namespace platform {
namespace {

// What a file that is not regular is, as the refusal names it; "" for a
// regular file.
std::string NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "is a directory";
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return std::string("is ") + kind + ", not a regular file";
}

Error TooLarge(const std::string& path, size_t max_bytes, const std::string& size) {
  return Error("read " + path + ": larger than " + ByteSizeText(max_bytes) + " (" + size +
               "); is this the right file?");
}

}  // namespace

std::string ByteSizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

// The file opened without blocking, after the checks both readers share;
// `size` gets what it says it holds.
Result<UniqueFd> OpenChecked(const std::string& path, size_t max_bytes, off_t* size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("read " + path + ": " + ErrnoText(errno));
  if (std::string kind = NotRegular(st.st_mode); !kind.empty()) return Error("read " + path + ": " + kind);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    return TooLarge(path, max_bytes, std::to_string(st.st_size) + " bytes");
  }
  *size = st.st_size;
  return fd;
}

}  // namespace

Error CheckFile(const std::string& path, size_t max_bytes) {
  off_t size = 0;
  Result<UniqueFd> fd = OpenChecked(path, max_bytes, &size);
  return fd.ok() ? Error() : fd.error();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  off_t size = 0;
  Result<UniqueFd> opened = OpenChecked(path, max_bytes, &size);
  if (!opened.ok()) return opened.error();
  const UniqueFd& fd = *opened;
  std::string content;
  content.reserve(static_cast<size_t>(size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read, or that says it is smaller than
    // it is (as files under /proc do), is held to the same limit.
    if (static_cast<size_t>(n) > max_bytes - content.size()) {
      return TooLarge(path, max_bytes, "it grew while being read");
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

FileStamp StampFile(std::string path) {
  FileStamp s;
  s.path = std::move(path);
  struct stat st{};
  if (::stat(s.path.c_str(), &st) != 0) {
    s.error = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace platform
