#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/metrics/registry.h"
#include "platform/metrics/value.h"

namespace platform::metrics {
namespace {

// A collector made of two functions, for shaping exactly what a gather sees.
class FuncCollector : public Collector {
 public:
  FuncCollector(std::vector<DescPtr> descs, std::function<void(MetricSink&)> collect)
      : descs_(std::move(descs)), collect_(std::move(collect)) {}
  void Describe(DescSink& sink) override {
    for (const auto& d : descs_) sink.Send(d);
  }
  void Collect(MetricSink& sink) override { collect_(sink); }

 private:
  std::vector<DescPtr> descs_;
  std::function<void(MetricSink&)> collect_;
};

std::shared_ptr<Collector> Sends(std::vector<Result<ConstMetric>> metrics, std::vector<DescPtr> descs = {}) {
  return std::make_shared<FuncCollector>(std::move(descs), [metrics](MetricSink& sink) {
    for (const auto& m : metrics) sink.Send(m);
  });
}

Result<ConstMetric> G(const DescPtr& d, double v, std::vector<std::string> labels = {}) {
  return NewConstMetric(d, ValueType::kGauge, v, labels);
}

std::string Names(const GatherResult& r) {
  std::string s;
  for (const auto& f : r.families) s += f.name + ";";
  return s;
}

TEST(RegisterTest, ConflictsAndReuse) {
  Registry reg;
  auto a = std::make_shared<Gauge>(Opts{"", "", "a", "help a", {}});
  ASSERT_TRUE(reg.Register(a).ok());
  EXPECT_FALSE(reg.Register(a).ok()) << "same object twice";

  // An equal collector (same descriptions) is refused, or handed back for reuse.
  auto a2 = std::make_shared<Gauge>(Opts{"", "", "a", "help a", {}});
  EXPECT_EQ(reg.Register(a2).message(), "duplicate metrics collector registration attempted");
  auto reused = reg.RegisterOrExisting(a2);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused.value(), a);

  // Same name, different help or label names.
  EXPECT_FALSE(reg.Register(std::make_shared<Gauge>(Opts{"", "", "a", "other help", {}})).ok());
  EXPECT_FALSE(reg.RegisterOrExisting(std::make_shared<CounterVec>(Opts{"", "", "a", "help a", {}},
                                                                    std::vector<std::string>{"l"}))
                   .ok());
  // Same name with other constant label values is a different series space.
  EXPECT_TRUE(reg.Register(std::make_shared<Gauge>(Opts{"", "", "k", "help k", {{"k", "1"}}})).ok());
  EXPECT_TRUE(reg.Register(std::make_shared<Gauge>(Opts{"", "", "k", "help k", {{"k", "2"}}})).ok());
  // Invalid description.
  EXPECT_FALSE(reg.Register(std::make_shared<Gauge>(Opts{"", "", "bad name", "h", {}})).ok());

  // A collector that overlaps a registered one in part is refused.
  auto b = Desc::New("b", "help b", {});
  auto overlap = std::make_shared<FuncCollector>(
      std::vector<DescPtr>{b, Desc::New("a", "help a", {})}, [](MetricSink&) {});
  EXPECT_FALSE(reg.Register(overlap).ok());

  // Collectors that describe nothing are unchecked: any number may register.
  EXPECT_TRUE(reg.Register(Sends({})).ok());
  EXPECT_TRUE(reg.Register(Sends({})).ok());

  // Unregistering frees the name.
  ASSERT_TRUE(reg.Unregister(a));
  EXPECT_FALSE(reg.Unregister(a));
  EXPECT_TRUE(reg.Register(a2).ok());
}

TEST(GatherTest, SortsFamiliesAndSeriesAndAcceptsUndescribedMetrics) {
  auto z = Desc::New("zeta", "z", {"l"});
  auto a = Desc::New("alpha", "a", {"x", "y"});
  Registry reg;
  ASSERT_TRUE(reg.Register(Sends({G(z, 1, {"b"}), G(a, 1, {"2", "a"}), G(z, 2, {"a"}),
                                  G(a, 2, {"10", "a"}), G(a, 3, {"1", "b"})},
                                 {z}))
                  .ok());
  auto r = reg.Gather();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Names(r), "alpha;zeta;");
  std::vector<double> values;
  for (const auto& f : r.families)
    for (const auto& m : f.metrics) values.push_back(m.value);
  // Label values compare as text: "1" < "10" < "2".
  EXPECT_EQ(values, (std::vector<double>{3, 2, 1, 2, 1}));
}

TEST(GatherTest, ReportsInconsistenciesAndKeepsTheRest) {
  auto d = Desc::New("m", "help", {"l"});
  Registry reg;
  ASSERT_TRUE(reg.Register(Sends({
                               G(d, 1, {"x"}),
                               G(d, 2, {"x"}),                                  // duplicate
                               G(Desc::New("m", "other help", {"l"}), 3, {"y"}),  // help differs
                               NewConstMetric(Desc::New("m", "help", {"l"}), ValueType::kCounter, 4, {"z"}),
                               G(Desc::New("m", "help", {"k"}), 5, {"w"}),      // label names differ
                               G(d, 1, {}),                                     // wrong label count
                               G(Desc::New("ok", "fine", {}), 6),
                           }))
                  .ok());
  auto r = reg.Gather();
  EXPECT_EQ(Names(r), "m;ok;");
  ASSERT_EQ(r.families[0].metrics.size(), 1u);
  EXPECT_EQ(r.families[0].metrics[0].value, 1);
  ASSERT_EQ(r.errors.size(), 5u) << r.error().message();
  const std::string all = r.error().message();
  EXPECT_EQ(all.rfind("5 error(s) occurred:\n* ", 0), 0u) << all;
  EXPECT_NE(all.find("collected metric m{l=\"x\"} was collected before with the same name and label values"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("collected metric m{l=\"y\"} has help \"other help\" but should have \"help\""),
            std::string::npos);
  EXPECT_NE(all.find("collected metric m{l=\"z\"} has type counter but should have gauge"), std::string::npos);
  EXPECT_NE(all.find("collected metric m{k=\"w\"} has label dimensions inconsistent"), std::string::npos);
  EXPECT_NE(all.find("inconsistent label cardinality"), std::string::npos);
}

// A status scrape: thousands of one-series families, in the node's order
// (a few sorted runs) or in none, one name sent twice. The families come out
// sorted, each with its own value, named by their descriptions' own strings,
// and those names outlive every description the collector held.
TEST(GatherTest, ThousandsOfFamiliesInAnyOrder) {
  for (const bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled ? "scrambled" : "a few runs");
    constexpr int kFamilies = 3000;
    std::vector<int> order(kFamilies);
    for (int i = 0; i < kFamilies; ++i) order[i] = i;  // "v_10" < "v_9": a run breaks at each decade
    if (scrambled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<Result<ConstMetric>> sent;
    std::vector<const std::string*> desc_names(kFamilies);
    for (int i : order) {
      auto d = Desc::New("v_" + std::to_string(i), "variable " + std::to_string(i), {});
      desc_names[i] = &d->fq_name();
      sent.push_back(G(d, i));
    }
    sent.push_back(G(Desc::New("v_42", "variable 42", {}), -1));  // the same series again
    GatherResult r;
    {
      Registry reg;
      ASSERT_TRUE(reg.Register(Sends(std::move(sent))).ok());
      r = reg.Gather();
    }  // every description the collector held is gone
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message(),
              "collected metric v_42{} was collected before with the same name and label values");
    ASSERT_EQ(r.families.size(), static_cast<size_t>(kFamilies));
    for (size_t i = 0; i < r.families.size(); ++i) {
      const MetricFamily& f = r.families[i];
      if (i > 0) {
        ASSERT_LT(r.families[i - 1].name, f.name);
      }
      ASSERT_EQ(f.metrics.size(), 1u);
      const int n = static_cast<int>(f.metrics[0].value);
      ASSERT_EQ(f.name, "v_" + std::to_string(n));
      ASSERT_EQ(f.help, "variable " + std::to_string(n));
      EXPECT_EQ(f.name.data(), desc_names[n]->data()) << "a copy, not the description's own name";
    }
  }
}

// Series of one family in the orders scrapers send them: grouped by schema,
// tables in a few sorted runs ("table_9" before "table_10"), a table's size
// components interleaved; scrambled; and values that share long beginnings,
// hold a 0x00 byte or bytes above 0x7F. Each comes out as LabelValuesLess
// orders them, and of a series sent twice the first one sent is kept.
TEST(GatherTest, SeriesComeOutSortedWhateverOrderTheyCameIn) {
  auto d = Desc::New("table_size", "h", {"schema", "table", "component"});
  std::vector<std::vector<std::string>> as_scraped;
  for (int s = 0; s < 3; ++s) {
    for (int t = 0; t < 120; ++t) {
      for (const char* component : {"data_length", "index_length", "data_free"}) {
        as_scraped.push_back({"schema_" + std::to_string(s), "table_" + std::to_string(t), component});
      }
    }
  }
  std::vector<std::vector<std::string>> scrambled = as_scraped;
  std::shuffle(scrambled.begin(), scrambled.end(), std::mt19937(11));
  std::vector<std::vector<std::string>> awkward;
  for (const std::string& v : {std::string("a"), std::string("a\0", 2), std::string("a\0b", 3),
                               std::string(), std::string("ab"), std::string("\xc3\xa9"),
                               std::string("z"), std::string("a_long_shared_beginning_1"),
                               std::string("a_long_shared_beginning_10"), std::string(20, '\0')}) {
    awkward.push_back({"s", v, "c"});
    awkward.push_back({v, "t", v});
  }
  std::reverse(awkward.begin(), awkward.end());
  for (const auto& [name, labels] :
       {std::pair{"as scraped", as_scraped}, std::pair{"scrambled", scrambled}, std::pair{"awkward", awkward}}) {
    SCOPED_TRACE(name);
    std::vector<Result<ConstMetric>> sent;
    std::vector<std::pair<std::vector<std::string>, double>> want;
    for (size_t i = 0; i < labels.size(); ++i) {
      sent.push_back(G(d, static_cast<double>(i), labels[i]));
      want.emplace_back(labels[i], static_cast<double>(i));
      if (i % 7 == 3) {  // the same series again, later
        sent.push_back(G(d, -1, labels[i]));
      }
    }
    Registry reg;
    ASSERT_TRUE(reg.Register(Sends(std::move(sent))).ok());
    auto r = reg.Gather();
    EXPECT_EQ(r.errors.size(), (labels.size() + 3) / 7);
    // The labels sort by name (component, schema, table); so does the order.
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first[2], a.first[0], a.first[1]) < std::tie(b.first[2], b.first[0], b.first[1]);
    });
    ASSERT_EQ(r.families.size(), 1u);
    const auto& ms = r.families[0].metrics;
    ASSERT_EQ(ms.size(), want.size());
    for (size_t i = 0; i < ms.size(); ++i) {
      ASSERT_EQ(ms[i].labels[0].value, want[i].first[2]) << i;
      ASSERT_EQ(ms[i].labels[1].value, want[i].first[0]) << i;
      ASSERT_EQ(ms[i].labels[2].value, want[i].first[1]) << i;
      ASSERT_EQ(ms[i].value, want[i].second) << i;
    }
  }
}

TEST(JoinErrorsTest, ExactTexts) {
  EXPECT_TRUE(JoinErrors({}).ok());
  EXPECT_EQ(JoinErrors({Error("one")}).message(), "one");
  EXPECT_EQ(JoinErrors({Error("one"), Error("two")}).message(), "2 error(s) occurred:\n* one\n* two");
}

TEST(GatherersTest, MergesSortsAndPrefixesErrors) {
  auto shared = Desc::New("shared", "help", {"src"});
  Registry first, second;
  ASSERT_TRUE(first.Register(Sends({G(shared, 1, {"b"}), G(Desc::New("only_first", "h", {}), 1)})).ok());
  ASSERT_TRUE(second.Register(Sends({G(shared, 2, {"a"}), G(Desc::New("a_second", "h", {}), 2)})).ok());
  Gatherers both({&first, &second});
  auto r = both.Gather();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Names(r), "a_second;only_first;shared;");
  ASSERT_EQ(r.families[2].metrics.size(), 2u);
  EXPECT_EQ(r.families[2].metrics[0].labels[0].value, "a");
  EXPECT_EQ(r.families[2].metrics[1].labels[0].value, "b");
}

// Registries' sorted outputs are merged run by run when there are few of
// them and sorted afresh when there are many; both give the same order.
TEST(GatherersTest, InterleavedRegistriesComeOutSorted) {
  for (size_t count : {2u, 3u, 12u}) {
    std::vector<std::unique_ptr<Registry>> registries;
    std::vector<Gatherer*> gatherers;
    std::vector<std::string> want;
    for (size_t j = 0; j < count; ++j) {
      std::vector<Result<ConstMetric>> sent;
      for (size_t i = 0; i < 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m_%04zu", i * count + j);
        sent.push_back(G(Desc::New(name, "h", {}), 1));
        want.push_back(name);
      }
      registries.push_back(std::make_unique<Registry>());
      ASSERT_TRUE(registries.back()->Register(Sends(sent)).ok());
      gatherers.push_back(registries.back().get());
    }
    std::sort(want.begin(), want.end());
    auto r = Gatherers(gatherers).Gather();
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> got;
    for (const auto& f : r.families) got.push_back(f.name);
    EXPECT_EQ(got, want) << count << " registries";
  }
}

// The merge ServeMetrics encodes from, left in place, holds what Gather
// gives: the same families in the same order, series joined, and the same
// errors. One registry sends the other's names and a clashing type.
TEST(GatherersTest, MergedInPlaceMatchesGather) {
  auto shared = Desc::New("b_shared", "help", {"src"});
  auto make = [&](Registry& first, Registry& second) {
    ASSERT_TRUE(first.Register(Sends({G(shared, 1, {"x"}), G(Desc::New("a_first", "h", {}), 1),
                                      G(Desc::New("d_clash", "h", {}), 1)}))
                    .ok());
    ASSERT_TRUE(second.Register(Sends({G(shared, 2, {"w"}), G(Desc::New("c_second", "h", {}), 2),
                                       NewConstMetric(Desc::New("d_clash", "h", {}), ValueType::kCounter, 2, {}),
                                       G(Desc::New("e_second", "h", {}), 3)}))
                    .ok());
  };
  Registry a1, b1, a2, b2;
  make(a1, b1);
  make(a2, b2);
  GatherResult flat = Gatherers({&a1, &b1}).Gather();
  MergedGather merged = Gatherers({&a2, &b2}).GatherMerged();
  EXPECT_EQ(merged.error().message(), flat.error().message());
  ASSERT_FALSE(merged.ok());
  std::string names;
  std::vector<std::string> shared_labels;
  Error e = merged.ForEach([&](MetricFamily& f) {
    names += f.name + ";";
    if (f.name == "b_shared") {
      for (const auto& m : f.metrics) shared_labels.push_back(m.labels[0].value);
    }
    return Error();
  });
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(merged.size(), flat.families.size());
  EXPECT_EQ(names, Names(flat));
  EXPECT_EQ(names, "a_first;b_shared;c_second;d_clash;e_second;");
  EXPECT_EQ(shared_labels, (std::vector<std::string>{"w", "x"}));
}

TEST(GatherersTest, MergeErrorTexts) {
  struct Case {
    std::vector<Result<ConstMetric>> first, second;
    std::string want;
  } cases[] = {
      {{G(Desc::New("m", "h", {}), 1)},
       {G(Desc::New("m", "h", {}), 2)},
       "collected metric m{} was collected before with the same name and label values"},
      {{G(Desc::New("m", "h", {}), 1)},
       {NewConstMetric(Desc::New("m", "h", {}), ValueType::kCounter, 1, {})},
       "gathered metric family m has type counter but should have gauge"},
      {{G(Desc::New("m", "h", {}), 1)},
       {G(Desc::New("m", "other", {}), 1)},
       "gathered metric family m has help \"other\" but should have \"h\""},
      {{G(Desc::New("m", "h", {"a"}), 1, {"x"})},
       {G(Desc::New("m", "h", {"b"}), 1, {"x"})},
       "collected metric m{b=\"x\"} has label dimensions inconsistent with previously collected "
       "metrics in the same metric family"},
      // An error inside one registry carries that registry's position.
      {{G(Desc::New("m", "h", {}), 1)},
       {G(Desc::New("d", "h", {}), 1), G(Desc::New("d", "h", {}), 2)},
       "[from Gatherer #2] collected metric d{} was collected before with the same name and label values"},
  };
  for (auto& c : cases) {
    Registry a, b;
    ASSERT_TRUE(a.Register(Sends(c.first)).ok());
    ASSERT_TRUE(b.Register(Sends(c.second)).ok());
    Gatherers g({&a, &b});
    auto r = g.Gather();
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Hands out a fixed gather, in the order given, its family vector with
// `room` places to spare (a merge may then work inside it).
class FixedGatherer : public Gatherer {
 public:
  explicit FixedGatherer(GatherResult r, size_t room = 0) : r_(std::move(r)), room_(room) {}
  GatherResult Gather() override {
    GatherResult r = r_;
    r.families.reserve(r.families.size() + room_);
    return r;
  }

 private:
  GatherResult r_;
  size_t room_;
};

MetricFamily Family(std::string name, std::string help, MetricType type,
                    std::vector<std::vector<LabelPair>> series) {
  MetricFamily f{std::move(name), std::move(help), type, {}};
  for (auto& labels : series) f.metrics.push_back(Metric{std::move(labels), 1, 0, 0, {}});
  return f;
}

// Sorted gathers are merged in one pass (inside the largest gatherer's
// vector when it has room, else into a new one), others through an index of
// names; the same families must give the same answer every way.
TEST(GatherersTest, SortedAndUnsortedGathersMergeAlike) {
  const MetricType g = MetricType::kGauge;
  std::vector<GatherResult> parts(3);
  parts[0].errors = {Error("first broke")};
  parts[0].families = {Family("a", "h", g, {{{"x", "1"}}}), Family("m", "h", g, {{{"x", "2"}}}),
                       Family("z", "h", g, {{}})};
  parts[1].families = {Family("a", "h", g, {{{"x", "0"}}}),  // joins, sorts before
                       Family("b", "h", MetricType::kCounter, {{}}),
                       Family("m", "other", g, {{{"x", "3"}}}),  // help differs
                       Family("z", "h", g, {{}})};               // repeats a series
  parts[2].errors = {Error("third broke")};
  parts[2].families = {Family("b", "h", g, {{}}),               // type differs
                       Family("c", "h", g, {{{"y", "1"}}}),
                       Family("m", "h", g, {{{"y", "1"}}}),     // other label names
                       Family("n", "h", g, {{}})};
  auto gather = [&](bool reversed, size_t room) {
    std::vector<std::unique_ptr<FixedGatherer>> owned;
    std::vector<Gatherer*> gatherers;
    for (GatherResult part : parts) {
      if (reversed) std::reverse(part.families.begin(), part.families.end());
      owned.push_back(std::make_unique<FixedGatherer>(std::move(part), room));
      gatherers.push_back(owned.back().get());
    }
    return Gatherers(gatherers).Gather();
  };
  // The largest gatherer's families join the first's ("a", "m", "z"), so the
  // in-place merge moves joined families into its places.
  const GatherResult merged = gather(false, 0), in_place = gather(false, 8), indexed = gather(true, 0);
  EXPECT_EQ(Names(merged), "a;b;c;m;n;z;");
  for (const GatherResult* other : {&in_place, &indexed}) {
    EXPECT_EQ(Names(*other), Names(merged));
    for (size_t f = 0; f < merged.families.size(); ++f) {
      EXPECT_EQ(other->families[f].help, merged.families[f].help) << f;
      EXPECT_EQ(other->families[f].type, merged.families[f].type) << f;
      ASSERT_EQ(merged.families[f].metrics.size(), other->families[f].metrics.size()) << f;
      for (size_t m = 0; m < merged.families[f].metrics.size(); ++m) {
        EXPECT_EQ(merged.families[f].metrics[m].labels, other->families[f].metrics[m].labels);
      }
    }
  }
  EXPECT_EQ(in_place.error().message(), merged.error().message());
  EXPECT_EQ(merged.families[0].metrics.size(), 2u);
  // The checks of merged families follow where each family first appeared,
  // which the reversed input changes; the errors themselves are the same.
  auto texts = [](const GatherResult& r) {
    std::vector<std::string> t;
    for (const auto& e : r.errors) t.push_back(e.message());
    std::sort(t.begin(), t.end());
    return t;
  };
  EXPECT_EQ(texts(merged), texts(indexed));
  EXPECT_EQ(merged.error().message(),
            "6 error(s) occurred:\n"
            "* [from Gatherer #1] first broke\n"
            "* gathered metric family m has help \"other\" but should have \"h\"\n"
            "* [from Gatherer #3] third broke\n"
            "* gathered metric family b has type gauge but should have counter\n"
            "* collected metric m{y=\"1\"} has label dimensions inconsistent with previously collected "
            "metrics in the same metric family\n"
            "* collected metric z{} was collected before with the same name and label values");
}

TEST(GatherersTest, SeveralErrorsAreListed) {
  Registry a, b;
  ASSERT_TRUE(a.Register(Sends({Result<ConstMetric>(Error("first broke"))})).ok());
  ASSERT_TRUE(b.Register(Sends({Result<ConstMetric>(Error("second broke")),
                                Result<ConstMetric>(Error("and again"))}))
                  .ok());
  Gatherers g({&a, &b});
  EXPECT_EQ(g.Gather().error().message(),
            "3 error(s) occurred:\n"
            "* [from Gatherer #1] first broke\n"
            "* [from Gatherer #2] second broke\n"
            "* [from Gatherer #2] and again");
}

TEST(DefaultRegistryTest, HoldsTheProcessMetrics) {
  auto r = DefaultRegistry().Gather();
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::map<std::string, const MetricFamily*> by_name;
  for (const auto& f : r.families) by_name[f.name] = &f;
  struct Want {
    const char* name;
    MetricType type;
    const char* help;
    bool positive;  // else only >= 0: CPU time may round to 0, and sanitizers replace malloc
  } wants[] = {
      {"process_cpu_seconds_total", MetricType::kCounter, "Total user and system CPU time spent in seconds.", false},
      {"process_open_fds", MetricType::kGauge, "Number of open file descriptors.", true},
      {"process_max_fds", MetricType::kGauge, "Maximum number of open file descriptors.", true},
      {"process_virtual_memory_bytes", MetricType::kGauge, "Virtual memory size in bytes.", true},
      {"process_resident_memory_bytes", MetricType::kGauge, "Resident memory size in bytes.", true},
      {"process_start_time_seconds", MetricType::kGauge, "Start time of the process since unix epoch in seconds.", true},
      {"process_threads", MetricType::kGauge, nullptr, true},
      {"runtime_malloc_in_use_bytes", MetricType::kGauge, nullptr, false},
  };
  for (const auto& w : wants) {
    auto it = by_name.find(w.name);
    ASSERT_NE(it, by_name.end()) << w.name;
    EXPECT_EQ(it->second->type, w.type) << w.name;
    if (w.help != nullptr) {
      EXPECT_EQ(it->second->help, w.help);
    }
    ASSERT_EQ(it->second->metrics.size(), 1u);
    EXPECT_TRUE(it->second->metrics[0].labels.empty());
    if (w.positive) {
      EXPECT_GT(it->second->metrics[0].value, 0) << w.name;
    } else {
      EXPECT_GE(it->second->metrics[0].value, 0) << w.name;
    }
  }
  EXPECT_GT(by_name["process_start_time_seconds"]->metrics[0].value, 1.5e9);
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

// The process metrics are read without streams or listings; their values are
// still what the kernel's own listing and files say.
TEST(DefaultRegistryTest, ProcessMetricsMatchTheKernel) {
  auto value = [](const char* name) {
    auto r = DefaultRegistry().Gather();
    EXPECT_TRUE(r.ok());
    for (const auto& f : r.families) {
      if (f.name == name) return f.metrics.at(0).value;
    }
    ADD_FAILURE() << name << " missing";
    return -1.0;
  };
  auto listed_fds = [] {
    DIR* dir = opendir("/proc/self/fd");
    double n = 0;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;
  };
  const double before = value("process_open_fds");
  EXPECT_EQ(before, listed_fds());
  int extra[3];
  for (int& fd : extra) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(value("process_open_fds"), before + 3);
  for (int fd : extra) close(fd);

  std::ifstream stat_file("/proc/stat");
  std::string line;
  double boot = 0;
  while (std::getline(stat_file, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n) {}
  EXPECT_EQ(value("process_start_time_seconds"),
            boot + std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

}  // namespace
}  // namespace platform::metrics
