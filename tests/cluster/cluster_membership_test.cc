#include "tarnix_exporter/cluster/cluster_membership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace tarnix::cluster {
namespace {

using std::chrono::seconds;
using Clock = ClusterMembership::Clock;

ProbeTarget Target(const char* text) { return ParseProbeTarget(text).value(); }

// A node list read through a counter, on a clock the test moves.
class MembershipTest : public ::testing::Test {
 protected:
  MembershipTest() {
    ClusterMembership::Options options;
    options.now = [this] { return now_; };
    members_ = std::make_unique<ClusterMembership>(
        [this](platform::Deadline) -> platform::Result<std::vector<node::ClusterNode>> {
          ++reads_;
          if (!fail_with_.empty()) return platform::Error(fail_with_);
          return nodes_;
        },
        options);
  }

  bool Lists(const char* target) {
    auto listed = members_->Lists(Target(target), platform::Deadline::None());
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    return listed.ok() && *listed;
  }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::vector<node::ClusterNode> nodes_ = {{"1", "127.0.0.1", "3306", "MA", "online"},
                                     {"2", "FE80::1", "3307", "LEAF", "online"},
                                     {"3", "127.0.0.3", "not-a-port", "LEAF", "online"}};
  std::string fail_with_;
  std::atomic<int> reads_{0};
  std::unique_ptr<ClusterMembership> members_;
};

TEST_F(MembershipTest, ReadsOnceThenAnswersFromTheList) {
  EXPECT_TRUE(Lists("127.0.0.1:3306"));
  EXPECT_TRUE(Lists("[fe80::1]:3307"));  // the listed address is compared in canonical form
  EXPECT_TRUE(Lists("127.0.0.1"));        // 3306 when no port is given
  EXPECT_EQ(reads_, 1);
  now_ += seconds(59);
  EXPECT_TRUE(Lists("127.0.0.1:3306"));
  EXPECT_EQ(reads_, 1);
  now_ += seconds(1);  // 60 s old: read again before answering
  nodes_.pop_back();
  nodes_.erase(nodes_.begin());
  EXPECT_FALSE(Lists("127.0.0.1:3306"));
  EXPECT_EQ(reads_, 2);
}

TEST_F(MembershipTest, MissesReadAgainAtMostEveryTenSeconds) {
  EXPECT_FALSE(Lists("127.0.0.9:3306"));
  EXPECT_FALSE(Lists("127.0.0.1:3307"));  // a listed host on another port is not listed
  EXPECT_FALSE(Lists("127.0.0.3"));       // a row whose port is no number lists nothing
  EXPECT_EQ(reads_, 1);
  now_ += seconds(9);
  EXPECT_FALSE(Lists("127.0.0.9:3306"));
  EXPECT_EQ(reads_, 1);
  now_ += seconds(1);
  nodes_.push_back({"9", "127.0.0.9", "3306", "LEAF", "online"});  // a node that joined
  EXPECT_TRUE(Lists("127.0.0.9:3306"));
  EXPECT_EQ(reads_, 2);
}

TEST_F(MembershipTest, FailedReadsAreReportedAndNotRepeatedAtOnce) {
  fail_with_ = "Error 1045: Access denied";
  auto listed = members_->Lists(Target("127.0.0.1"), platform::Deadline::None());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "cannot read the cluster's node list: Error 1045: Access denied");
  listed = members_->Lists(Target("127.0.0.1"), platform::Deadline::None());
  EXPECT_FALSE(listed.ok());
  EXPECT_EQ(reads_, 1);
  // A good list survives a failed read until it is 60 s old.
  fail_with_.clear();
  now_ += seconds(10);
  EXPECT_TRUE(Lists("127.0.0.1"));
  fail_with_ = "gone";
  now_ += seconds(30);
  EXPECT_FALSE(Lists("127.0.0.9"));  // the miss read again and failed; the list still answers
  EXPECT_TRUE(Lists("127.0.0.1"));
  EXPECT_EQ(reads_, 3);
  now_ += seconds(30);
  EXPECT_FALSE(members_->Lists(Target("127.0.0.1"), platform::Deadline::None()).ok());
}

TEST_F(MembershipTest, StoredListServesWithoutARead) {
  members_->Store({{"5", "127.0.0.5", "3306", "LEAF", "online"}});
  EXPECT_TRUE(Lists("127.0.0.5"));
  EXPECT_EQ(reads_, 0);
}

// A burst of probes while the list is missing costs one read; the callers
// that arrive during the read wait for it.
TEST(ClusterMembership, ConcurrentCallersShareOneRead) {
  std::atomic<int> reads{0};
  ClusterMembership members([&](platform::Deadline) -> platform::Result<std::vector<node::ClusterNode>> {
    ++reads;
    // A read that takes a while on purpose: the other callers arrive during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::vector<node::ClusterNode>{{"1", "127.0.0.1", "3306", "MA", "online"}};
  });
  std::atomic<int> listed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto r = members.Lists(Target("127.0.0.1"), platform::Deadline::None());
      if (r.ok() && *r) ++listed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(listed, 8);
}

TEST(ClusterMembership, WaitingEndsAtTheDeadline) {
  std::atomic<bool> started{false}, release{false};
  ClusterMembership members([&](platform::Deadline) -> platform::Result<std::vector<node::ClusterNode>> {
    started = true;
    test_support::WaitUntil([&] { return release.load(); }, std::chrono::seconds(5));
    return std::vector<node::ClusterNode>{};
  });
  std::thread reader([&] { (void)members.Lists(Target("127.0.0.1"), platform::Deadline::None()); });
  // Once the reader's read is under way, wait behind it with a short deadline.
  ASSERT_TRUE(test_support::WaitUntil([&] { return started.load(); }, std::chrono::seconds(5)));
  auto r = members.Lists(Target("127.0.0.1"),
                         platform::Deadline::After(std::chrono::milliseconds(20)));
  release = true;
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "deadline exceeded");
}

}  // namespace
}  // namespace tarnix::cluster
