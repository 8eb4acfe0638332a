#include "tests/support/hostile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/file.h"
#include "platform/base/strings.h"

namespace test_support {

std::string HostileFile::Refusal(size_t max_bytes) const {
  if (kind == "fifo") return "is a FIFO, not a regular file";
  if (kind == "dev-zero") return "is a character device, not a regular file";
  if (kind == "directory") return "is a directory";
  return "larger than " + platform::ByteSizeText(max_bytes) + " (4294967296 bytes); is this the right file?";
}

const std::vector<HostileFile>& HostileFiles() {
  static const std::vector<HostileFile> kFiles = {{"fifo"}, {"dev-zero"}, {"directory"}, {"sparse"}};
  return kFiles;
}

platform::Error PlaceHostileFile(const HostileFile& file, const std::string& path) {
  std::error_code ec;
  if (file.kind == "directory") {
    std::filesystem::remove_all(path, ec);
    if (!std::filesystem::create_directory(path, ec)) return platform::Error("mkdir " + path + ": " + ec.message());
    return {};
  }
  const std::string tmp = path + ".hostile";
  std::filesystem::remove(tmp, ec);
  if (file.kind == "fifo") {
    if (::mkfifo(tmp.c_str(), 0600) != 0) return platform::Error("mkfifo " + tmp + ": " + platform::ErrnoText(errno));
  } else if (file.kind == "dev-zero") {
    std::filesystem::create_symlink("/dev/zero", tmp, ec);
    if (ec) return platform::Error("symlink " + tmp + ": " + ec.message());
  } else {
    const int fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return platform::Error("create " + tmp + ": " + platform::ErrnoText(errno));
    const int rc = ::ftruncate(fd, off_t{4} << 30);
    ::close(fd);
    if (rc != 0) return platform::Error("ftruncate " + tmp + ": " + platform::ErrnoText(errno));
  }
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);  // left by an earlier kind: a rename cannot replace it
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return platform::Error("rename " + tmp + ": " + ec.message());
  return {};
}

}  // namespace test_support
