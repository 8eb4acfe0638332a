/*
 * Checks how the probe walks the CPUs by replacing the two affinity calls with fakes that record
 * what they are asked. A test resets the global `fake`, scripts its mask and failures, runs the
 * probe through kFake and compares the recorded sets. Two further tests use the real kernel and a
 * real illegal instruction.
 */
#include "isaprobe/probe.h"

#include <gtest/gtest.h>

#include <vector>

namespace isaprobe {
namespace {

std::vector<int> Cpus(const CpuSet& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < kMaxCpus; ++cpu)
    if (set.Has(cpu)) cpus.push_back(cpu);
  return cpus;
}

CpuSet MaskOf(const std::vector<int>& cpus) {
  CpuSet set;
  for (int cpu : cpus) set.Set(cpu);
  return set;
}

// A scripted kernel behind the Affinity seam. Plain function pointers carry
// no state, so the script lives in one global that each test resets.
struct FakeKernel {
  CpuSet mask;
  bool get_fails = false;
  // Counted from 0 over every set call, the final restore included: with CPUs {1, 4}, index 2 is
  // the restore.
  std::vector<int> failing_set_calls;  // indexes of the set calls that fail
  std::vector<std::vector<int>> sets;  // CPUs of every set call, in order
  int gets = 0;
  bool bad_arguments = false;
};
FakeKernel fake;

int FakeGet(pid_t pid, size_t size, CpuSet* mask) {
  ++fake.gets;
  // 128 bytes are 1024 bits, one for each CPU from 0 to 1023.
  if (pid != 0 || size != 128) fake.bad_arguments = true;
  if (fake.get_fails) return -1;
  *mask = fake.mask;
  return 0;
}

int FakeSet(pid_t pid, size_t size, const CpuSet* mask) {
  if (pid != 0 || size != 128) fake.bad_arguments = true;
  int call = static_cast<int>(fake.sets.size());
  // Recorded before the failure check, so a failing call shows up in `sets` and still takes up an
  // index.
  fake.sets.push_back(Cpus(*mask));
  for (int failing : fake.failing_set_calls)
    if (call == failing) return 7;
  return 0;
}

const Affinity kFake{&FakeGet, &FakeSet};

TEST(CpuSet, BitLayoutMatchesKernelMask) {
  // CPU n is bit n % 64 of word n / 64: 130 is bit 2 of word 2, giving 0x4, and 1023 is the top
  // bit of word 15.
  CpuSet set = MaskOf({0, 63, 64, 130, 1023});
  EXPECT_EQ(set.words[0], 0x8000000000000001u);
  EXPECT_EQ(set.words[1], 0x1u);
  EXPECT_EQ(set.words[2], 0x4u);
  EXPECT_EQ(set.words[15], 0x8000000000000000u);
}

TEST(CheckIntrinsics, PinsEachAllowedCpuInOrderAndRestores) {
  struct Case {
    const char* name;
    std::vector<int> allowed;
    bool get_fails;
    std::vector<int> failing_set_calls;
    bool result;
    std::vector<std::vector<int>> sets;
  };
  const std::vector<int> gaps = {0, 2, 5, 63, 64, 1023};
  // A failed pin ends the walk but not the clean-up: when call 2 fails, CPU 5 is the last one
  // tried and the full mask is still set back. A failed read leaves nothing to restore, so no set
  // call follows.
  const Case cases[] = {
      {"gaps and word edges", gaps, false, {}, true,
       {{0}, {2}, {5}, {63}, {64}, {1023}, gaps}},
      {"one CPU", {3}, false, {}, true, {{3}, {3}}},
      {"first pin fails", gaps, false, {0}, false, {{0}, gaps}},
      {"pin fails midway", gaps, false, {2}, false, {{0}, {2}, {5}, gaps}},
      {"restore fails", {1, 4}, false, {2}, false, {{1}, {4}, {1, 4}}},
      {"pin and restore both fail", {1, 4}, false, {1, 2}, false, {{1}, {4}, {1, 4}}},
      {"read fails", gaps, true, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeKernel{};
    fake.mask = MaskOf(c.allowed);
    fake.get_fails = c.get_fails;
    fake.failing_set_calls = c.failing_set_calls;
    EXPECT_EQ(CheckIntrinsics(kFake), c.result);
    EXPECT_EQ(fake.gets, 1);
    EXPECT_EQ(fake.sets, c.sets);
    EXPECT_FALSE(fake.bad_arguments) << "every call uses pid 0 and 128 bytes";
  }
}

TEST(TestAllCpus, ReturnsFirstFailingStatusAndStops) {
  fake = FakeKernel{};
  fake.failing_set_calls = {1};
  // The status 7 from FakeSet must come back unchanged, and CPU 9 must not be tried. TestAllCpus
  // itself restores nothing.
  EXPECT_EQ(TestAllCpus(MaskOf({1, 8, 9}), kFake), 7);
  EXPECT_EQ(fake.sets, (std::vector<std::vector<int>>{{1}, {8}}));

  fake = FakeKernel{};
  EXPECT_EQ(TestAllCpus(MaskOf({1, 8, 9}), kFake), 0);
  EXPECT_EQ(fake.sets, (std::vector<std::vector<int>>{{1}, {8}, {9}}));
}

// On this machine's real kernel: the probe succeeds and hands back the mask
// it found.
TEST(CheckIntrinsics, RealKernelRestoresAffinity) {
  Affinity real = SystemAffinity();
  CpuSet before, after;
  ASSERT_EQ(real.get(0, kCpuSetBytes, &before), 0);
  EXPECT_TRUE(CheckIntrinsics());
  ASSERT_EQ(real.get(0, kCpuSetBytes, &after), 0);
  EXPECT_EQ(Cpus(after), Cpus(before));
}

TEST(ExitOnIllegalInstruction, TurnsTheFaultIntoStatusOne) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, so the
  // handler and the fault stay out of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ExitOnIllegalInstruction();
        __asm__ __volatile__("ud2");
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace isaprobe
