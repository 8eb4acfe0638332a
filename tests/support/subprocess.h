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

}  // namespace test_support
