// Child processes, temporary directories and free ports for tests that run
// real programs. Every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace test_support {

// Starts argv[0] (looked up in PATH) with stdout and stderr appended to
// log_path (or discarded when empty). The child is killed if the test
// process dies first.
platform::Result<pid_t> StartProcess(const std::vector<std::string>& argv, const std::string& log_path);

// Waits until the process ends or the timeout passes. True when it ended;
// *status then holds its wait status.
bool WaitProcess(pid_t pid, std::chrono::milliseconds timeout, int* status);

// Sends SIGTERM, waits up to `grace`, then SIGKILL and reaps it.
void StopProcess(pid_t pid, std::chrono::milliseconds grace);

// Runs a command to completion; fails when it cannot start, exits non-zero,
// or outlives the timeout (it is then killed). The error carries the tail of
// its output.
platform::Error RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::string& log_path);

// A new directory under $TMPDIR (or /tmp); removed by RemoveTree.
platform::Result<std::string> MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0 and
// released).
platform::Result<int> FreeLoopbackPort();

// The last `max_bytes` of a file, for error texts.
std::string FileTail(const std::string& path, size_t max_bytes);

// A child process for the length of a scope: started as StartProcess does,
// and stopped as StopProcess does (5 s of grace) however the scope ends, a
// failed assertion included.
class ScopedProcess {
 public:
  ScopedProcess(const std::vector<std::string>& argv, const std::string& log_path);
  ~ScopedProcess() { Stop(); }
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

  // Whether it started; error() says why not.
  bool ok() const { return pid_ > 0; }
  const platform::Error& error() const { return error_; }
  // Stops it before the scope ends. Idempotent.
  void Stop();

 private:
  pid_t pid_ = -1;
  platform::Error error_;
};

// A new directory under $TMPDIR (or /tmp) for the length of a scope; path()
// is empty, and error() says why, when it could not be made.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix);
  ~ScopedTempDir() { RemoveTree(path_); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  const platform::Error& error() const { return error_; }

 private:
  std::string path_;
  platform::Error error_;
};

}  // namespace test_support
