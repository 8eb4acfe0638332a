// The result cache on a clock the test moves and scrapers the test answers.
// No node: a refresh's connection string parses, and its pool contacts
// nothing until a scraper queries it, which these scrapers never do. No real
// time either: every wait is for a condition, bounded only so that a fault
// fails a test instead of hanging it.
#include "tarnix_exporter/collector/result_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/interval_scraper.h"

namespace tarnix::collector {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kPinned[] = "u:p@tcp(127.0.0.1:3306)/";
constexpr char kFailure[] = "node busy";

std::string Target(const std::string& host) { return "u:p@tcp(" + host + ":3306)/"; }

// Far beyond what any wait here takes when the cache is right.
platform::Deadline Bound() { return platform::Deadline::After(seconds(30)); }

class FakeClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration d) { ticks_ += d.count(); }

 private:
  // Far from the clock's epoch, as a real one is, so that no age here starts
  // at a default-made time point.
  std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1000)).count()};
};

// Sends one gauge whose value is the number of the call, then fails when
// told to. While held, each call blocks in Scrape until released, so that a
// test decides when a refresh ends.
class FakeScraper : public Scraper {
 public:
  explicit FakeScraper(bool partial = false) : partial_(partial) {}

  std::string Help() const override { return "A scraper the test answers."; }
  std::string Name() const override { return "fake"; }
  bool RunOnRole(Role) const override { return true; }
  bool ServesPartialResults() const override { return partial_; }
  platform::Error Scrape(platform::sql::Pool&, platform::metrics::MetricSink& ch) const override {
    int call = 0;
    bool fail = false;
    {
      platform::MutexLock lock(&mu_);
      call = ++calls_;
      changed_.SignalAll();
      changed_.Wait(&mu_, [this] {
        mu_.AssertHeld();
        return !held_;
      });
      fail = failing_;
    }
    ch.Send(platform::metrics::NewConstMetric(desc_, platform::metrics::ValueType::kGauge, call, {}));
    return fail ? platform::Error(kFailure) : platform::Error();
  }

  void Fail(bool failing) {
    platform::MutexLock lock(&mu_);
    failing_ = failing;
  }
  void Hold() {
    platform::MutexLock lock(&mu_);
    held_ = true;
  }
  void Release() {
    platform::MutexLock lock(&mu_);
    held_ = false;
    changed_.SignalAll();
  }
  // Until `n` calls have begun, or the bound.
  void AwaitCalls(int n) const {
    platform::MutexLock lock(&mu_);
    changed_.WaitUntil(&mu_, Bound().when(), [this, n] {
      mu_.AssertHeld();
      return calls_ >= n;
    });
  }
  int calls() const {
    platform::MutexLock lock(&mu_);
    return calls_;
  }

 private:
  const bool partial_;
  const platform::metrics::DescPtr desc_ = platform::metrics::Desc::New("fake_call", "Its call.", {});
  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_;
  mutable int calls_ GUARDED_BY(mu_) = 0;
  bool failing_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
};

// A cache on a fake clock, and the scrapers made for it. Declared before
// anything a test takes from it, it releases every held scraper first, so
// that the cache's destructor can join its refreshes.
struct Rig {
  explicit Rig(size_t max_targets = 1000) {
    ResultCacheOptions options;
    options.max_targets = max_targets;
    options.pinned_target = kPinned;
    options.now = [this] { return clock.Now(); };
    cache = std::make_shared<ResultCache>(std::move(options));
  }
  ~Rig() {
    for (const auto& fake : fakes) fake->Release();
  }

  std::shared_ptr<FakeScraper> Fake(bool partial = false) {
    return fakes.emplace_back(std::make_shared<FakeScraper>(partial));
  }
  const IntervalScraper& Interval(std::shared_ptr<FakeScraper> inner, seconds interval = seconds(10),
                                  seconds max_age = seconds(30)) {
    return *scrapers.emplace_back(std::make_shared<IntervalScraper>(std::move(inner), interval, max_age, cache));
  }
  // One scrape: Begin, Wait, Take.
  Served Scrape(const IntervalScraper& scraper, const std::string& target = kPinned) {
    const ResultCache::Ticket ticket = cache->Begin(target, scraper);
    cache->Wait(ticket, Bound());
    return cache->Take(ticket);
  }

  FakeClock clock;
  std::shared_ptr<ResultCache> cache;
  std::vector<std::shared_ptr<FakeScraper>> fakes;
  std::vector<std::shared_ptr<IntervalScraper>> scrapers;
};

// Which call of its scraper made what is served; 0 for nothing.
double Call(const Served& served) {
  if (served.result == nullptr || served.result->series.empty()) return 0;
  return served.result->series.front().metric.value;
}

TEST(ResultCacheTest, ServesWithinTheIntervalAndRefreshesBehindTheLastResultPastIt) {
  Rig rig;
  auto fake = rig.Fake();
  const IntervalScraper& scraper = rig.Interval(fake);

  // The first scrape has nothing to serve, so it waits, and only until its
  // own deadline.
  fake->Hold();
  const ResultCache::Ticket first = rig.cache->Begin(kPinned, scraper);
  rig.cache->Wait(first, platform::Deadline::After(seconds(0)));
  Served served = rig.cache->Take(first);
  EXPECT_EQ(served.result, nullptr);
  EXPECT_FALSE(served.has_age);
  EXPECT_EQ(served.why_absent, "no result to serve yet: its refresh is still running");
  fake->Release();
  rig.cache->Wait(first, Bound());
  served = rig.cache->Take(first);
  EXPECT_EQ(Call(served), 1);
  EXPECT_TRUE(served.success);
  EXPECT_EQ(served.age_seconds, 0);  // it waited for this very refresh
  EXPECT_EQ(served.new_error, "");

  // Within the interval the node is not asked.
  rig.clock.Advance(seconds(5));
  const ResultCache::Ticket within = rig.cache->Begin(kPinned, scraper);
  rig.cache->WaitForRefresh(within, Bound());
  served = rig.cache->Take(within);
  EXPECT_EQ(fake->calls(), 1);
  EXPECT_EQ(Call(served), 1);
  EXPECT_EQ(served.age_seconds, 5);

  // Past it a refresh starts, and the last result is served while it runs.
  fake->Hold();
  rig.clock.Advance(seconds(6));
  const ResultCache::Ticket past = rig.cache->Begin(kPinned, scraper);
  fake->AwaitCalls(2);
  const platform::Deadline bound = Bound();
  rig.cache->Wait(past, bound);
  EXPECT_FALSE(bound.expired()) << "a scrape with a result to serve waited for the refresh";
  served = rig.cache->Take(past);
  EXPECT_EQ(Call(served), 1);
  EXPECT_EQ(served.age_seconds, 11);
  EXPECT_TRUE(served.success);

  // It lands for the next scrape.
  fake->Release();
  rig.cache->WaitForRefresh(past, Bound());
  rig.clock.Advance(seconds(2));
  served = rig.Scrape(scraper);
  EXPECT_EQ(Call(served), 2);
  EXPECT_EQ(served.age_seconds, 2);
  EXPECT_EQ(fake->calls(), 2);
}

TEST(ResultCacheTest, AFailedRefreshKeepsTheLastGoodResultUntilItsMaximumAge) {
  struct Case {
    const char* name;
    bool partial;        // the scraper's failures are scoped to parts of its output
    double served_call;  // whose result the failed refresh leaves in service
    double age;          // at the failed refresh's end
  };
  const Case cases[] = {
      {"kept", false, 1, 10},
      {"what the failed refresh sent", true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto fake = rig.Fake(c.partial);
    const IntervalScraper& scraper = rig.Interval(fake, seconds(10), seconds(30));
    ASSERT_EQ(Call(rig.Scrape(scraper)), 1);

    fake->Fail(true);
    rig.clock.Advance(seconds(10));
    const ResultCache::Ticket ticket = rig.cache->Begin(kPinned, scraper);
    rig.cache->WaitForRefresh(ticket, Bound());
    Served served = rig.cache->Take(ticket);
    EXPECT_EQ(Call(served), c.served_call);
    EXPECT_EQ(served.age_seconds, c.age);
    EXPECT_FALSE(served.success);
    EXPECT_EQ(served.new_error, kFailure);
  }

  // Past the maximum age of the last good result nothing is served, while
  // its age goes on growing.
  Rig rig;
  auto fake = rig.Fake();
  const IntervalScraper& scraper = rig.Interval(fake, seconds(10), seconds(30));
  ASSERT_EQ(Call(rig.Scrape(scraper)), 1);
  fake->Fail(true);
  rig.clock.Advance(seconds(30));
  const ResultCache::Ticket at_max_age = rig.cache->Begin(kPinned, scraper);
  EXPECT_EQ(Call(rig.cache->Take(at_max_age)), 1);
  rig.cache->WaitForRefresh(at_max_age, Bound());
  rig.clock.Advance(seconds(1));
  Served served = rig.Scrape(scraper);
  EXPECT_EQ(served.result, nullptr);
  EXPECT_TRUE(served.has_age);
  EXPECT_EQ(served.age_seconds, 31);
  EXPECT_EQ(served.why_absent, "no result to serve: its last refresh failed");
  rig.clock.Advance(seconds(5));
  served = rig.Scrape(scraper);
  EXPECT_EQ(served.result, nullptr);
  EXPECT_EQ(served.age_seconds, 36);
  EXPECT_EQ(fake->calls(), 2);  // the interval holds for failed refreshes too
}

TEST(ResultCacheTest, EachFailedRefreshIsReportedToExactlyOneTake) {
  Rig rig;
  auto fake = rig.Fake();
  const IntervalScraper& scraper = rig.Interval(fake);
  fake->Fail(true);

  // Concurrent scrapes share one refresh, and one of them reports it.
  fake->Hold();
  std::vector<ResultCache::Ticket> tickets;
  for (int i = 0; i < 8; ++i) tickets.push_back(rig.cache->Begin(kPinned, scraper));
  std::atomic<int> reports{0};
  std::vector<std::thread> scrapes;
  for (const ResultCache::Ticket& ticket : tickets) {
    scrapes.emplace_back([&rig, &reports, &ticket] {
      rig.cache->Wait(ticket, Bound());
      const Served served = rig.cache->Take(ticket);
      if (!served.new_error.empty()) ++reports;
    });
  }
  fake->Release();
  for (std::thread& t : scrapes) t.join();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(fake->calls(), 1);

  // Later scrapes within the interval see the failure, and report nothing.
  for (int i = 0; i < 3; ++i) {
    rig.clock.Advance(seconds(3));
    const Served served = rig.Scrape(scraper);
    EXPECT_FALSE(served.success);
    EXPECT_EQ(served.new_error, "");
  }
  // The next failed refresh is reported once more.
  rig.clock.Advance(seconds(1));
  EXPECT_EQ(rig.Scrape(scraper).new_error, kFailure);
  EXPECT_EQ(rig.Scrape(scraper).new_error, "");
  EXPECT_EQ(fake->calls(), 2);
}

TEST(ResultCacheTest, TheLeastRecentlyAskedForTargetIsForgottenButNeverThePinnedOne) {
  Rig rig(/*max_targets=*/2);
  const IntervalScraper& scraper = rig.Interval(rig.Fake());
  const std::string a = Target("10.0.0.1"), b = Target("10.0.0.2"), c = Target("10.0.0.3"),
                    d = Target("10.0.0.4");
  struct Step {
    bool begin;  // Begin; otherwise Find, which leaves the order alone
    std::string target;
    std::set<std::string> kept;
  };
  const Step steps[] = {
      {true, kPinned, {kPinned}},
      {true, a, {kPinned, a}},
      {true, b, {kPinned, a, b}},
      {false, a, {kPinned, a, b}},
      {true, c, {kPinned, b, c}},
      {true, b, {kPinned, b, c}},
      {true, d, {kPinned, b, d}},
      {true, a, {kPinned, d, a}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE((step.begin ? "Begin " : "Find ") + step.target);
    if (step.begin) {
      (void)rig.cache->Begin(step.target, scraper);
    } else {
      (void)rig.cache->Find(step.target, scraper);
    }
    std::set<std::string> kept;
    for (const std::string& t : {std::string(kPinned), a, b, c, d}) {
      if (rig.cache->Find(t, scraper).found()) kept.insert(t);
    }
    EXPECT_EQ(kept, step.kept);
    EXPECT_EQ(rig.cache->Targets(), step.kept.size());
  }
}

TEST(ResultCacheTest, AChangedDefinitionUnderTheSameNameIsNotServedTheOldResult) {
  Rig rig;
  auto before = rig.Fake();
  auto after = rig.Fake();
  const IntervalScraper& old_scraper = rig.Interval(before);
  const IntervalScraper& new_scraper = rig.Interval(after);
  ASSERT_EQ(old_scraper.Name(), new_scraper.Name());
  ASSERT_EQ(Call(rig.Scrape(old_scraper)), 1);
  ASSERT_EQ(Call(rig.Scrape(old_scraper)), 1);

  // Within the old result's interval, the new definition still waits for a
  // refresh of its own.
  rig.clock.Advance(seconds(1));
  after->Fail(true);
  const Served served = rig.Scrape(new_scraper);
  EXPECT_EQ(served.result, nullptr);
  EXPECT_FALSE(served.has_age);
  EXPECT_EQ(served.new_error, kFailure);
  EXPECT_EQ(after->calls(), 1);
  // And what is kept now is the new definition's, not the old one's.
  EXPECT_FALSE(rig.cache->Find(kPinned, old_scraper).found());
  EXPECT_TRUE(rig.cache->Find(kPinned, new_scraper).found());
  EXPECT_EQ(before->calls(), 1);
}

}  // namespace
}  // namespace tarnix::collector
