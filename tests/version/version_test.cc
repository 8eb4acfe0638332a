/*
 * Pins the exact texts that the version functions produce, first from fixed BuildInfo values, full
 * and empty, and then from the info stamped into the running build. The stamped values differ
 * between builds, so the last test checks only prefixes.
 */
#include "platform/version/version.h"

#include <gtest/gtest.h>

namespace platform::version {
namespace {

// Each field has a distinct value, so a swapped pair of fields would show in the expected texts.
const BuildInfo kFull{"1.2.3", "abc123", "main", "alice", "20261216-14:32:43", "g++ 12.2.0"};

TEST(Version, TextLayoutPadsLabelsToTwentyColumns) {
  // Values start after twenty columns: "  build user:" takes 13 characters and gets 7 blanks, "
  // cxx version:" takes 14 and gets 6.
  EXPECT_EQ(VersionText("tarnix_exporter", kFull),
            "tarnix_exporter, version 1.2.3 (branch: main, revision: abc123)\n"
            "  build user:       alice\n"
            "  build date:       20261216-14:32:43\n"
            "  cxx version:      g++ 12.2.0");
}

TEST(Version, EmptyBuildInfoKeepsTheLayout) {
  // The trailing blanks of the last line go with the trimming of the whole text.
  EXPECT_EQ(VersionText("tarnix_exporter", BuildInfo{}),
            "tarnix_exporter, version  (branch: , revision: )\n"
            "  build user:       \n"
            "  build date:       \n"
            "  cxx version:");
  // Empty fields keep their names and separators instead of being dropped.
  EXPECT_EQ(Summary(BuildInfo{}), "(version=, branch=, revision=)");
  auto values = BuildInfoLabelValues(BuildInfo{});
  EXPECT_EQ(values[0], "");
  EXPECT_EQ(values[1], "");
  EXPECT_EQ(values[2], "");
}

TEST(Version, SummaryContextAndGaugeTexts) {
  EXPECT_EQ(Summary(kFull), "(version=1.2.3, branch=main, revision=abc123)");
  EXPECT_EQ(BuildContext(kFull), "(cxx=g++ 12.2.0, user=alice, date=20261216-14:32:43)");
  EXPECT_EQ(BuildInfoHelp("tarnix_exporter"),
            "A metric with a constant '1' value labeled by version, revision, branch, and cxxversion "
            "from which tarnix_exporter was built.");
  auto values = BuildInfoLabelValues(kFull);
  // Labels and values are matched by position, so the sizes must agree before index 3 is read.
  ASSERT_EQ(kBuildInfoLabels.size(), values.size());
  EXPECT_EQ(kBuildInfoLabels[3], "cxxversion");
  EXPECT_EQ(values[0], "1.2.3");
  EXPECT_EQ(values[1], "abc123");
  EXPECT_EQ(values[2], "main");
  EXPECT_EQ(values[3], "g++ 12.2.0");
}

TEST(Version, StampedInfoNamesThisCompiler) {
  const BuildInfo& info = Get();
#if defined(__clang__)
  EXPECT_EQ(info.toolchain_version.rfind("clang ", 0), 0u) << info.toolchain_version;
#else
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(info.toolchain_version.rfind("g++ ", 0), 0u) << info.toolchain_version;
#endif
  EXPECT_EQ(VersionText("p").rfind("p, version " + info.version + " (branch: " + info.branch, 0), 0u);
}

}  // namespace
}  // namespace platform::version
