// The isaprobe program as a whole: exit status, silence, and the affinity
// calls it makes, seen from outside with taskset and strace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string list;
  for (int cpu : cpus) {
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

// Every other allowed CPU, so the mask has holes; empty when the machine
// has too few CPUs for that.
std::vector<int> CpusWithGaps() {
  std::vector<int> allowed = AllowedCpus(), picked;
  if (allowed.size() < 3) return picked;
  for (size_t i = 0; i < allowed.size(); i += 2) picked.push_back(allowed[i]);
  return picked;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "isaprobe.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  struct Outcome {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string out, err;
  };

  // Runs argv with stdout and stderr captured; the child inherits this
  // process's affinity.
  Outcome Run(const std::vector<std::string>& argv) {
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return outcome;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    outcome.out = ReadFile(out);
    outcome.err = ReadFile(err);
    return outcome;
  }

  void ExpectSilentSuccess(const std::vector<std::string>& argv) {
    Outcome o = Run(argv);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }

  fs::path dir_;
};

TEST_F(ProgramTest, ExitsZeroSilentlyOnEveryAllowedCpu) {
  ExpectSilentSuccess({ISAPROBE_PATH});
  // Arguments are not read.
  ExpectSilentSuccess({ISAPROBE_PATH, "--bogus"});
}

TEST_F(ProgramTest, ExitsZeroSilentlyOnOneCpu) {
  for (int cpu : AllowedCpus()) {
    SCOPED_TRACE(cpu);
    ExpectSilentSuccess({"taskset", "-c", std::to_string(cpu), ISAPROBE_PATH});
  }
}

TEST_F(ProgramTest, ExitsZeroSilentlyOnMaskWithGaps) {
  std::vector<int> cpus = CpusWithGaps();
  if (cpus.empty()) GTEST_SKIP() << "needs at least three allowed CPUs";
  ExpectSilentSuccess({"taskset", "-c", CpuList(cpus), ISAPROBE_PATH});
}

// One read of the mask, one pin per allowed CPU in increasing order, and the
// original mask set back last.
TEST_F(ProgramTest, PinsEachAllowedCpuOnceThenRestores) {
  std::vector<std::vector<int>> masks = {AllowedCpus(), {AllowedCpus().back()}};
  if (!CpusWithGaps().empty()) masks.push_back(CpusWithGaps());

  const std::string trace = (dir_ / "trace").string();
  for (const std::vector<int>& cpus : masks) {
    SCOPED_TRACE("mask " + CpuList(cpus));
    // taskset narrows its own mask before it starts strace, so only the
    // probe's calls are traced.
    Outcome o = Run({"taskset", "-c", CpuList(cpus), "strace", "-f", "-qq", "-o", trace, "-e",
                     "trace=sched_getaffinity,sched_setaffinity", ISAPROBE_PATH});
    if (o.exit_status != 0 && o.err.find("ptrace") != std::string::npos)
      GTEST_SKIP() << "strace cannot trace here: " << o.err;
    ASSERT_EQ(o.exit_status, 0) << o.err;

    // e.g. "1234  sched_setaffinity(0, 128, [2]) = 0"
    const std::regex call(R"(sched_(get|set)affinity\(0, 128, \[([0-9 ]*)\]\)\s*= (-?[0-9]+))");
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, call)) {
        ADD_FAILURE() << "unexpected trace line: " << line;
        continue;
      }
      calls.push_back(m[1].str() + " [" + m[2].str() + "]");
    }

    std::string all;
    for (int cpu : cpus) {
      if (!all.empty()) all += ' ';
      all += std::to_string(cpu);
    }
    std::vector<std::string> expected = {"get [" + all + "]"};
    for (int cpu : cpus) expected.push_back("set [" + std::to_string(cpu) + "]");
    expected.push_back("set [" + all + "]");
    EXPECT_EQ(calls, expected);
  }
}

}  // namespace
