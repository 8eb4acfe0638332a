#include <gtest/gtest.h>

#include "platform/metrics/collector.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/value.h"

namespace platform::metrics {
namespace {

TEST(BuildFqNameTest, JoinsNonEmptyParts) {
  struct Case {
    const char *ns, *sub, *name, *want;
  } cases[] = {
      {"tarnix", "exporter", "scrapes_total", "tarnix_exporter_scrapes_total"},
      {"tarnix", "", "up", "tarnix_up"},
      {"", "http", "requests_total", "http_requests_total"},
      {"", "", "x", "x"},
      {"a", "b", "", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildFqName(c.ns, c.sub, c.name), c.want) << c.want;
}

TEST(NameValidationTest, MetricAndLabelNames) {
  EXPECT_TRUE(IsValidMetricName("a"));
  EXPECT_TRUE(IsValidMetricName("_a:b_9"));
  EXPECT_TRUE(IsValidMetricName(":x"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_FALSE(IsValidMetricName("9a"));
  EXPECT_FALSE(IsValidMetricName("a-b"));
  EXPECT_FALSE(IsValidMetricName("a b"));

  EXPECT_TRUE(IsValidLabelName("a"));
  EXPECT_TRUE(IsValidLabelName("_a9"));
  EXPECT_FALSE(IsValidLabelName(""));
  EXPECT_FALSE(IsValidLabelName("__reserved"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
  EXPECT_FALSE(IsValidLabelName("1a"));
}

TEST(NameValidationTest, Utf8) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("gr\xc3\xbc\xc3\x9f"));     // ü ß
  EXPECT_TRUE(IsValidUtf8("\xf0\x9f\x98\x80"));      // U+1F600
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));                 // truncated
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));             // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));         // surrogate
}

TEST(DescTest, InvalidPartsAreCarriedAsErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> variable;
    std::map<std::string, std::string> constant;
  } cases[] = {
      {"bad-name", {}, {}},
      {"ok", {"bad-label"}, {}},
      {"ok", {"__internal"}, {}},
      {"ok", {"a", "a"}, {}},
      {"ok", {"a"}, {{"a", "x"}}},
      {"ok", {}, {{"a", "\xff"}}},
  };
  for (const auto& c : cases) {
    auto d = Desc::New(c.name, "help", c.variable, c.constant);
    EXPECT_FALSE(d->error().ok()) << d->DebugString();
    EXPECT_FALSE(NewConstMetric(d, ValueType::kGauge, 1, std::vector<std::string>(c.variable.size())).ok());
  }
  EXPECT_TRUE(Desc::New("ok", "help", {"a", "b"}, {{"c", "x"}})->error().ok());
}

TEST(ConstMetricTest, MergesConstantAndVariableLabelsSortedByName) {
  auto d = Desc::New("m", "help", {"zone", "app"}, {{"job", "j"}, {"base", "b"}});
  auto m = NewConstMetric(d, ValueType::kCounter, 2.5, {"z1", "a1"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->type, MetricType::kCounter);
  EXPECT_EQ(m->metric.value, 2.5);
  std::vector<LabelPair> want = {{"app", "a1"}, {"base", "b"}, {"job", "j"}, {"zone", "z1"}};
  EXPECT_EQ(m->metric.labels, want);
}

TEST(ConstMetricTest, RejectsWrongLabelCountAndMendsBadUtf8) {
  auto d = Desc::New("m", "help", {"a", "b"});
  EXPECT_FALSE(NewConstMetric(d, ValueType::kGauge, 1, {"x"}).ok());
  EXPECT_FALSE(NewConstMetric(d, ValueType::kGauge, 1, {"x", "y", "z"}).ok());
  auto mended = NewConstMetric(d, ValueType::kGauge, 1, {"x", "\xc3"});
  ASSERT_TRUE(mended.ok());
  EXPECT_TRUE(mended->mended_labels);
  EXPECT_EQ(mended->metric.labels[1].value, "\xef\xbf\xbd");
  EXPECT_FALSE(NewConstMetric(d, ValueType::kGauge, 1, {"x", "caf\xc3\xa9"})->mended_labels);
  auto s = NewConstSummary(d, 3, 6, {{0.9, 3}, {0.5, 2}}, {"x", "y"});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->metric.quantiles.size(), 2u);
  EXPECT_EQ(s->metric.quantiles[0].quantile, 0.5);  // sorted by quantile
}

// Label values as a vector of strings and as views in braces make the same
// series, and fail with the same texts.
TEST(ConstMetricTest, ViewsAndStringsMakeTheSameSeries) {
  auto d = Desc::New("m", "help", {"zone", "app"}, {{"job", "j"}});
  auto bad = Desc::New("m", "help", {"a", "a"});
  const std::string zone = "z1";
  struct Case {
    DescPtr desc;
    std::vector<std::string> strings;
    Result<ConstMetric> from_views;
  } cases[] = {
      {d, {"z1", "a1"}, NewConstMetric(d, ValueType::kGauge, 1, {std::string_view(zone), "a1"})},
      {d, {"z1", "\xc3"}, NewConstMetric(d, ValueType::kGauge, 1, {"z1", "\xc3"})},
      {d, {"z1"}, NewConstMetric(d, ValueType::kGauge, 1, {"z1"})},
      {d, {}, NewConstMetric(d, ValueType::kGauge, 1, {})},
      {bad, {"x", "y"}, NewConstMetric(bad, ValueType::kGauge, 1, {"x", "y"})},
  };
  for (const auto& c : cases) {
    auto from_strings = NewConstMetric(c.desc, ValueType::kGauge, 1, c.strings);
    ASSERT_EQ(from_strings.ok(), c.from_views.ok()) << c.strings.size();
    if (from_strings.ok()) {
      EXPECT_EQ(c.from_views->metric.labels, from_strings->metric.labels);
      EXPECT_EQ(c.from_views->mended_labels, from_strings->mended_labels);
      EXPECT_EQ(c.from_views->metric.value, 1);
    } else {
      EXPECT_EQ(c.from_views.error().message(), from_strings.error().message());
    }
  }
}

TEST(CounterTest, IgnoresNegativeAdds) {
  Counter c(Opts{"ns", "", "c_total", "help", {}});
  c.Inc();
  c.Add(2.5);
  c.Add(-10);
  EXPECT_EQ(c.Value(), 3.5);
  Gauge g(Opts{"", "", "g", "help", {}});
  g.Set(5);
  g.Sub(7);
  g.Inc();
  EXPECT_EQ(g.Value(), -1);
}

TEST(CounterVecTest, ChildrenStartAtZeroAndAreAllCollected) {
  auto vec = std::make_shared<CounterVec>(Opts{"t", "exporter", "scrape_errors_total", "help", {}},
                                          std::vector<std::string>{"collector"});
  Registry reg;
  ASSERT_TRUE(reg.Register(vec).ok());
  EXPECT_TRUE(reg.Gather().families.empty());  // no child yet, no series

  vec->WithLabelValues({"collect.b"}).Inc();
  Counter& a = vec->WithLabelValues({"collect.a"});
  EXPECT_EQ(a.Value(), 0);
  vec->WithLabelValues({"collect.b"}).Inc();
  EXPECT_EQ(&vec->WithLabelValues({"collect.a"}), &a);

  // Wrong arity: the update goes nowhere rather than into a bogus series.
  vec->WithLabelValues({"x", "y"}).Inc();
  EXPECT_FALSE(vec->GetMetricWithLabelValues({}).ok());

  auto g = reg.Gather();
  ASSERT_TRUE(g.ok()) << g.error().message();
  ASSERT_EQ(g.families.size(), 1u);
  const auto& ms = g.families[0].metrics;
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].labels[0].value, "collect.a");
  EXPECT_EQ(ms[0].value, 0);
  EXPECT_EQ(ms[1].labels[0].value, "collect.b");
  EXPECT_EQ(ms[1].value, 2);
}

}  // namespace
}  // namespace platform::metrics
