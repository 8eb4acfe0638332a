#include "platform/metrics/series_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/metrics/registry.h"

namespace platform::metrics {
namespace {

// Sends `series` through a SeriesCheck into a registry's gather, as a
// scraper's series reach the answer.
class CheckedSource : public Collector {
 public:
  // `expected`: the size hint the check is made with, if any.
  explicit CheckedSource(std::vector<Result<ConstMetric>> series, std::optional<size_t> expected = {})
      : series_(std::move(series)), expected_(expected) {}
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink) override {
    check_ = expected_ ? std::make_unique<SeriesCheck>(sink, *expected_) : std::make_unique<SeriesCheck>(sink);
    for (const auto& s : series_) check_->Send(s);
  }
  const SeriesCheck& check() const { return *check_; }

 private:
  std::vector<Result<ConstMetric>> series_;
  std::optional<size_t> expected_;
  std::unique_ptr<SeriesCheck> check_;
};

std::string Text(const GatherResult& r) {
  std::string s;
  for (const auto& f : r.families) {
    for (const auto& m : f.metrics) s += SeriesText(f.name, m) + "=" + std::to_string(int(m.value)) + ";";
  }
  return s;
}

TEST(SeriesCheckTest, NodeDataFaultsFailTheSourceNotTheGather) {
  auto two = Desc::New("t_rows", "Rows.", {"schema", "table"});
  auto none = Desc::New("t_uptime", "Uptime.", {});
  auto g = [](const DescPtr& d, double v, std::vector<std::string> labels) {
    return NewConstMetric(d, ValueType::kGauge, v, labels);
  };
  const struct {
    const char* name;
    std::vector<Result<ConstMetric>> series;
    std::string want;  // the gathered series
    size_t repeated;
    size_t mended;
    std::string fault;  // in Faults(), when any
  } cases[] = {
      {"distinct series pass, however their values split",
       {g(two, 1, {"ab", "c"}), g(two, 2, {"a", "bc"}), g(two, 3, {"", "abc"}), g(none, 4, {})},
       "t_rows{schema=\"\",table=\"abc\"}=3;t_rows{schema=\"a\",table=\"bc\"}=2;"
       "t_rows{schema=\"ab\",table=\"c\"}=1;t_uptime{}=4;",
       0, 0, ""},
      {"a repeated row: the first kept",
       {g(two, 1, {"s", "t"}), g(two, 2, {"s", "u"}), g(two, 3, {"s", "t"}), g(two, 4, {"s", "t"})},
       "t_rows{schema=\"s\",table=\"t\"}=1;t_rows{schema=\"s\",table=\"u\"}=2;", 2, 0,
       "2 series repeated the name and label values of one sent before and were dropped, the first kept "
       "(first repeat: t_rows{schema=\"s\",table=\"t\"})"},
      {"a variable sent twice", {g(none, 7, {}), g(none, 8, {})}, "t_uptime{}=7;", 1, 0,
       "(first repeat: t_uptime{})"},
      {"invalid UTF-8 mended, and a repeat once mended",
       {g(two, 1, {"s", "a\xff"}), g(two, 2, {"s", "a\xfe"}), g(two, 3, {"s", "ok"})},
       "t_rows{schema=\"s\",table=\"a\xef\xbf\xbd\"}=1;t_rows{schema=\"s\",table=\"ok\"}=3;", 1, 1,
       "1 series had label values that are not valid UTF-8, sent with U+FFFD in place of the invalid bytes "
       "(first: t_rows{schema=\"s\",table=\"a\xef\xbf\xbd\"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<CheckedSource>(c.series);
    Registry registry;
    ASSERT_TRUE(registry.Register(source).ok());
    GatherResult r = registry.Gather();
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Text(r), c.want);
    EXPECT_EQ(source->check().repeated(), c.repeated);
    EXPECT_EQ(source->check().mended(), c.mended);
    const Error faults = source->check().Faults();
    EXPECT_EQ(faults.ok(), c.fault.empty());
    EXPECT_NE(faults.message().find(c.fault), std::string::npos) << faults.message();
  }
}

TEST(SeriesCheckTest, FaultsOfTheCodeStillFailTheGather) {
  auto d = Desc::New("t_rows", "Rows.", {"table"});
  auto source = std::make_shared<CheckedSource>(std::vector<Result<ConstMetric>>{
      NewConstMetric(d, ValueType::kGauge, 1, {"a", "b"}), NewConstMetric(d, ValueType::kGauge, 1, {"a"})});
  Registry registry;
  ASSERT_TRUE(registry.Register(source).ok());
  GatherResult r = registry.Gather();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.families.size(), 1u);
  EXPECT_TRUE(source->check().Faults().ok());
}

// Thousands of series in one table, grown as they come or made at the size
// the source sent last time (or a wrong size): none lost to a wrong probe,
// every repeat found.
TEST(SeriesCheckTest, ManySeriesAndTheirRepeats) {
  auto d = Desc::New("t_rows", "Rows.", {"table"});
  for (std::optional<size_t> expected : {std::optional<size_t>(), std::optional<size_t>(0),
                                         std::optional<size_t>(3), std::optional<size_t>(5000)}) {
    SCOPED_TRACE(expected ? std::to_string(*expected) : "no hint");
    std::vector<Result<ConstMetric>> series;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 5000; ++i) series.push_back(NewConstMetric(d, ValueType::kGauge, round, {std::to_string(i)}));
    }
    auto source = std::make_shared<CheckedSource>(std::move(series), expected);
    Registry registry;
    ASSERT_TRUE(registry.Register(source).ok());
    GatherResult r = registry.Gather();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.families.size(), 1u);
    EXPECT_EQ(r.families[0].metrics.size(), 5000u);
    for (const auto& m : r.families[0].metrics) EXPECT_EQ(m.value, 0);
    EXPECT_EQ(source->check().repeated(), 5000u);
    EXPECT_EQ(source->check().distinct(), 5000u);
  }
}

// A checked series carries its name's hash to the gather, which hashes an
// unchecked one itself: both must find the same family.
TEST(SeriesCheckTest, CheckedAndUncheckedSeriesShareTheirFamily) {
  auto d = Desc::New("t_rows", "Rows.", {"table"});
  class Plain : public Collector {
   public:
    explicit Plain(DescPtr d) : d_(std::move(d)) {}
    void Describe(DescSink&) override {}
    void Collect(MetricSink& sink) override { sink.Send(NewConstMetric(d_, ValueType::kGauge, 2, {"b"})); }

   private:
    DescPtr d_;
  };
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<CheckedSource>(std::vector<Result<ConstMetric>>{
                                    NewConstMetric(d, ValueType::kGauge, 1, {"a"})}))
                  .ok());
  ASSERT_TRUE(registry.Register(std::make_shared<Plain>(d)).ok());
  GatherResult r = registry.Gather();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Text(r), "t_rows{table=\"a\"}=1;t_rows{table=\"b\"}=2;");
}

// The same series sent in batches (SendAll) come out as sent one by one:
// repeats within a batch and across batches dropped, the first kept, and
// mended ones counted; the batch reaches the gather's sink whole.
TEST(SeriesCheckTest, BatchesAreCheckedAsSingleSeries) {
  auto d = Desc::New("t_rows", "Rows.", {"table"});
  std::vector<ConstMetric> series;
  for (const char* table : {"a", "b", "a", "c\xff", "b", "d", "c\xfe", "a"}) {
    series.push_back(*NewConstMetric(d, ValueType::kGauge, static_cast<double>(series.size()), {table}));
  }
  class Batched : public Collector {
   public:
    Batched(std::vector<ConstMetric> series, size_t batch) : series_(std::move(series)), batch_(batch) {}
    void Describe(DescSink&) override {}
    void Collect(MetricSink& sink) override {
      check_ = std::make_unique<SeriesCheck>(sink);
      std::vector<ConstMetric> all = series_;
      for (size_t i = 0; i < all.size(); i += batch_) {
        if (batch_ == 1) {
          check_->Send(std::move(all[i]));
        } else {
          check_->SendAll(std::span<ConstMetric>(all).subspan(i, std::min(batch_, all.size() - i)));
        }
      }
    }
    const SeriesCheck& check() const { return *check_; }

   private:
    std::vector<ConstMetric> series_;
    size_t batch_;
    std::unique_ptr<SeriesCheck> check_;
  };
  std::string want;
  for (size_t batch : {1, 3, 8}) {
    SCOPED_TRACE(batch);
    auto source = std::make_shared<Batched>(series, batch);
    Registry registry;
    ASSERT_TRUE(registry.Register(source).ok());
    GatherResult r = registry.Gather();
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (batch == 1) want = Text(r);
    EXPECT_EQ(Text(r), want);
    EXPECT_EQ(source->check().repeated(), 4u);
    EXPECT_EQ(source->check().mended(), 1u);
    EXPECT_EQ(source->check().distinct(), 4u);
  }
  EXPECT_EQ(want, "t_rows{table=\"a\"}=0;t_rows{table=\"b\"}=1;t_rows{table=\"c\xef\xbf\xbd\"}=3;"
                  "t_rows{table=\"d\"}=5;");
}

}  // namespace
}  // namespace platform::metrics
