#include "platform/metrics/gather_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace platform::metrics {
namespace {

std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Each shape is a way names arrive: the merge of runs takes a different path
// for runs long and short, before and after the long ones, and past the size
// it keeps on the stack; many runs are sorted afresh.
TEST(SortFamiliesTest, OrdersEveryShapeOfRunsByName) {
  std::vector<std::string> shuffled = Numbered("m_", 0, 300);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const struct {
    const char* shape;
    std::vector<std::string> names;
  } cases[] = {
      {"sorted", Numbered("a_", 0, 5)},
      {"numbered variables (runs at each decade)", Numbered("status_", 0, 2000)},
      {"one name after many", Joined({Numbered("t_s_", 0, 500), {"t_e"}})},
      {"short runs after a long one, interleaved",
       Joined({Numbered("t_s_", 0, 1000), {"t_e_b", "t_z"}, {"t_e_a", "t_s_5x"}, {"a"}, {"t_s_99x"}})},
      {"a short run longer than the stack room",
       Joined({Numbered("x_", 1000, 3000), Numbered("x_", 0, 100)})},
      {"a short run before a long one", Joined({Numbered("z_", 0, 3), Numbered("b_", 0, 1000)})},
      {"more runs than are merged", shuffled},
  };
  for (const auto& c : cases) {
    std::vector<MetricFamily> families;
    for (const auto& n : c.names) families.push_back(MetricFamily{n, "help " + n, MetricType::kGauge, {}});
    SortFamilies(families);
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& f : families) {
      EXPECT_EQ(f.help.str(), "help " + f.name.str()) << c.shape;  // each family moved whole
      got.push_back(f.name);
    }
    EXPECT_EQ(got, want) << c.shape;
  }
}

}  // namespace
}  // namespace platform::metrics
