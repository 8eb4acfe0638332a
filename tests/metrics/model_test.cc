#include "platform/metrics/model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::metrics {
namespace {

Metric Labelled(const std::string& value, double v) { return Metric{{{"l", value}}, v, 0, 0, {}}; }

// The label values and values of `list`, in order: "a=1,b=2".
std::string Text(const SeriesList& list) {
  std::string s;
  for (const Metric& m : list) {
    if (!s.empty()) s += ',';
    s += (m.labels.empty() ? "" : m.labels[0].value) + "=" + std::to_string(static_cast<int>(m.value));
  }
  return s;
}

// A list keeps its first series inside itself and moves to the heap at the
// second: every operation must give the same series on either side of that
// step, and a list moved from or released must be empty.
TEST(SeriesListTest, InlineAndHeapHoldTheSameSeries) {
  SeriesList list;
  EXPECT_TRUE(list.empty());
  list.push_back(Labelled("a", 1));
  EXPECT_EQ(Text(list), "a=1");
  list.emplace_back(Labelled("b", 2));
  list.push_back(Labelled("c", 3));
  EXPECT_EQ(Text(list), "a=1,b=2,c=3");
  EXPECT_EQ(list.at(2).value, 3);

  SeriesList copy = list;
  SeriesList moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT: a moved-from list is empty by contract
  EXPECT_EQ(Text(copy), "a=1,b=2,c=3");
  moved.resize(1);
  EXPECT_EQ(Text(moved), "a=1");

  SeriesList one{Labelled("x", 9)};
  one.Append(std::move(copy));
  EXPECT_EQ(Text(one), "x=9,a=1,b=2,c=3");
  EXPECT_TRUE(copy.empty());  // NOLINT: Append empties what it took from

  SeriesList single{Labelled("s", 5)};
  single.Release();
  EXPECT_TRUE(single.empty());
  single.resize(1);  // a series made anew, not the released one
  EXPECT_EQ(Text(single), "=0");
  single.clear();
  single.push_back(Labelled("t", 6));
  single = SeriesList(single);
  EXPECT_EQ(Text(single), "t=6");
}

}  // namespace
}  // namespace platform::metrics
