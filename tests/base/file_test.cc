#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadFileTest, ReadsRegularFilesUpToTheLimit) {
  const std::string exact(1024, 'x');
  Result<std::string> got = ReadFile(Write("exact", exact), 1024);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, exact);
  // Through a symbolic link: what it points to is what counts.
  std::filesystem::create_symlink(dir_ + "/exact", dir_ + "/link");
  got = ReadFile(dir_ + "/link", 1024);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 1024u);
  got = ReadFile(Write("empty", ""));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  // Files under /proc say they are empty: read all the same, within the limit.
  got = ReadFile("/proc/self/status");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_NE(got->find("Name:"), std::string::npos);
  got = ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "read /proc/self/status: larger than 16 bytes (it grew while being read); is this the right file?");
}

// Each of these once blocked for ever or read until memory ran out; each is
// refused from what the opened file is, before a byte is read.
TEST_F(ReadFileTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ + "/zero");
  std::filesystem::create_directory(dir_ + "/folder");
  {
    // 4 GiB that take no disk: all holes.
    const int fd = ::open((dir_ + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir_ + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Write("big", std::string(1025, 'x'));

  struct Case {
    std::string name;
    size_t limit;
    std::string want;
  } cases[] = {
      {"fifo", kMaxFileBytes, "is a FIFO, not a regular file"},
      {"zero", kMaxFileBytes, "is a character device, not a regular file"},
      {"folder", kMaxFileBytes, "is a directory"},
      {"sparse", kMaxFileBytes, "larger than 1 MiB (4294967296 bytes); is this the right file?"},
      {"sparse", kMaxCertificateFileBytes, "larger than 16 MiB (4294967296 bytes); is this the right file?"},
      {"big", 1024, "larger than 1 KiB (1025 bytes); is this the right file?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    Result<std::string> got = ReadFile(path, c.limit);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "read " + path + ": " + c.want);
  }
  // A socket cannot even be opened.
  Result<std::string> got = ReadFile(sock_path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + sock_path + ": no such device or address");
  ::close(sock);
  got = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + dir_ + "/missing: no such file or directory");
}

// Watchers read a file again only when its stamp changes, so each way a
// file is replaced must change it, and an untouched file must not.
TEST_F(ReadFileTest, StampChangesWithEveryReplacementOfTheFile) {
  const std::string path = dir_ + "/web.yml";
  const FileStamp missing = StampFile(path);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.path, path);

  Write("web.yml", "aaaa");
  const FileStamp first = StampFile(path);
  EXPECT_EQ(first.error, 0);
  EXPECT_NE(first, missing);
  EXPECT_EQ(StampFile(path), first) << "an untouched file keeps its stamp";

  // Same size, and the modification time put back as an editor may leave it:
  // the change time still moves.
  // File times follow a coarse clock: wait (bounded) until it moved on.
  for (int i = 0; i < 2000 && StampFile(Write("tick", std::to_string(i))).ctime_ns <= first.ctime_ns; ++i) {
    ::usleep(1000);
  }
  Write("web.yml", "bbbb");
  const timespec times[2] = {{0, UTIME_OMIT}, {first.mtime_ns / 1000000000, first.mtime_ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const FileStamp rewritten = StampFile(path);
  EXPECT_EQ(rewritten.mtime_ns, first.mtime_ns);
  EXPECT_NE(rewritten, first);

  // Renamed over: another file, however alike.
  Write("next", "bbbb");
  std::filesystem::rename(dir_ + "/next", path);
  EXPECT_NE(StampFile(path), rewritten);
}

TEST(ByteSizeText, ShowsWholeUnits) {
  EXPECT_EQ(ByteSizeText(kMaxFileBytes), "1 MiB");
  EXPECT_EQ(ByteSizeText(kMaxCertificateFileBytes), "16 MiB");
  EXPECT_EQ(ByteSizeText(96 * 1024), "96 KiB");
  EXPECT_EQ(ByteSizeText(1000), "1000 bytes");
}

}  // namespace
}  // namespace platform
