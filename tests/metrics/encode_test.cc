#include <gtest/gtest.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "platform/metrics/encode.h"
#include "proto/metrics.pb.h"

namespace platform::metrics {
namespace {

namespace pb = io::prometheus::client;

std::string Float(double v) {
  std::string s;
  AppendFloat(v, &s);
  return s;
}

TEST(AppendFloatTest, ShortestRoundTripInExpositionStyle) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2.5e21, "2.5e+21"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Float(c.v), c.want);
  // Whatever the form, the text reads back to the same double.
  for (double v : {3.14159, 1e21, 123.456e-7, 9007199254740993.0, 0.30000000000000004}) {
    EXPECT_EQ(std::strtod(Float(v).c_str(), nullptr), v) << Float(v);
  }
}

// The exposition style from the standard library's own shortest forms: the
// scientific form below 1e-4 and from 1e+06 on, else the fixed one. Values
// with a few decimals take a quicker road in the encoder; every road must
// give these bytes.
std::string ReferenceFloat(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const int exp = std::stoi(text.substr(text.find('e') + 1));
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

TEST(AppendFloatTest, SameTextAsTheLibrarysShortestForms) {
  std::mt19937_64 rng(20261216);
  std::vector<double> values = {1000.5, -1000.5, 0.1, 0.2, 0.3, 1.1, 2.675, 1e-6, 1.5e-6,
                                123456.789, 999999.999999, 1e14 + 0.5, 999999999999999.0,
                                1e15, 1e15 + 1, 0.1 + 0.2, 4.35, 1e-7, 8.5e-5, -0.0001,
                                0.0001, 0.00015, 999999.5, -999999.5, 0.5, -0.5, 10.25,
                                100.1, 1e6 - 1e-6, 0.000999999};
  // Decimals of up to 15 digits with up to 8 places, and arbitrary doubles.
  for (int i = 0; i < 20000; ++i) {
    const int places = static_cast<int>(rng() % 9);
    const int64_t digits = static_cast<int64_t>(rng() % 1000000000000000ULL) >> (rng() % 50);
    values.push_back((rng() & 1 ? -1.0 : 1.0) * static_cast<double>(digits) / std::pow(10.0, places));
    const uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    ASSERT_EQ(Float(v), ReferenceFloat(v)) << std::hexfloat << v;
  }
}

// One family of every kind, with values that exercise the escaping rules.
std::vector<MetricFamily> EveryKind() {
  std::vector<MetricFamily> fams;
  fams.push_back(MetricFamily{"app_requests_total", "Requests with \\ and\nnewline \"q\".",
                              MetricType::kCounter,
                              {Metric{{{"code", "200"}, {"path", "a\"b\\c\nd"}}, 3, 0, 0, {}},
                               Metric{{{"code", "500"}, {"path", "/"}}, 0.5, 0, 0, {}}}});
  fams.push_back(MetricFamily{"app_temperature_celsius", "Temperature.", MetricType::kGauge,
                              {Metric{{}, -1.5e-7, 0, 0, {}}}});
  fams.push_back(MetricFamily{"app_latency_seconds", "Latency.", MetricType::kSummary,
                              {Metric{{{"handler", "m"}},
                                      0,
                                      7,
                                      12.25,
                                      {{0.5, 1.5}, {0.9, 3}, {0.99, std::nan("")}}}}});
  fams.push_back(MetricFamily{"app_things", "", MetricType::kUntyped,
                              {Metric{{{"k", "v"}}, std::numeric_limits<double>::infinity(), 0, 0, {}}}});
  return fams;
}

std::string TextOf(const std::vector<MetricFamily>& fams) {
  std::string out;
  for (const auto& f : fams) EXPECT_TRUE(EncodeText(f, &out).ok());
  return out;
}

TEST(TextEncoderTest, WritesEveryKind) {
  EXPECT_EQ(TextOf(EveryKind()),
            "# HELP app_requests_total Requests with \\\\ and\\nnewline \"q\".\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{code=\"200\",path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "app_requests_total{code=\"500\",path=\"/\"} 0.5\n"
            "# HELP app_temperature_celsius Temperature.\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius -1.5e-07\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds summary\n"
            "app_latency_seconds{handler=\"m\",quantile=\"0.5\"} 1.5\n"
            "app_latency_seconds{handler=\"m\",quantile=\"0.9\"} 3\n"
            "app_latency_seconds{handler=\"m\",quantile=\"0.99\"} NaN\n"
            "app_latency_seconds_sum{handler=\"m\"} 12.25\n"
            "app_latency_seconds_count{handler=\"m\"} 7\n"
            "# TYPE app_things untyped\n"
            "app_things{k=\"v\"} +Inf\n");
}

TEST(TextEncoderTest, SummaryWithoutLabelsGetsOnlyTheQuantileLabel) {
  MetricFamily f{"s", "h", MetricType::kSummary, {Metric{{}, 0, 1, 2, {{0.5, 2}}}}};
  std::string out;
  ASSERT_TRUE(EncodeText(f, &out).ok());
  EXPECT_EQ(out, "# HELP s h\n# TYPE s summary\ns{quantile=\"0.5\"} 2\ns_sum 2\ns_count 1\n");
}

// Escapes before, inside and after the eight-byte words that go over
// whole: a value's quote, backslash and newline wherever they sit; help
// keeps its quotes.
TEST(TextEncoderTest, EscapesWhereverTheyFallInLongTexts) {
  const struct {
    std::string help;
    std::string value;
    std::string want;
  } cases[] = {
      {"0123\"567 and \\", "0123456\"89",
       "# HELP m 0123\"567 and \\\\\n# TYPE m gauge\nm{l=\"0123456\\\"89\"} 1\n"},
      {"01234567\n", "01234567\n",
       "# HELP m 01234567\\n\n# TYPE m gauge\nm{l=\"01234567\\n\"} 1\n"},
      {"plain help text", "a\\bcdefghijklmnop\"",
       "# HELP m plain help text\n# TYPE m gauge\nm{l=\"a\\\\bcdefghijklmnop\\\"\"} 1\n"},
      {"", "0123456789abcdef0123456789abcdef",
       "# TYPE m gauge\nm{l=\"0123456789abcdef0123456789abcdef\"} 1\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(EncodeText(MetricFamily{"m", c.help, MetricType::kGauge, {Metric{{{"l", c.value}}, 1, 0, 0, {}}}},
                           &out)
                    .ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncoderTest, EveryFormatRefusesEmptyFamilies) {
  MetricFamily no_metrics{"x", "h", MetricType::kGauge, {}};
  MetricFamily no_name{"", "h", MetricType::kGauge, {Metric{}}};
  for (Format f : {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText}) {
    std::string out = "keep";
    EXPECT_FALSE(Encode(f, no_metrics, &out).ok());
    EXPECT_FALSE(Encode(f, no_name, &out).ok());
    EXPECT_EQ(out, "keep");
  }
}

// The expected messages, built field by field with the generated classes.
std::vector<pb::MetricFamily> ExpectedProtos() {
  std::vector<pb::MetricFamily> out;
  for (const auto& f : EveryKind()) {
    pb::MetricFamily mf;
    mf.set_name(f.name);
    mf.set_help(f.help);
    mf.set_type(f.type == MetricType::kCounter   ? pb::COUNTER
                : f.type == MetricType::kGauge   ? pb::GAUGE
                : f.type == MetricType::kSummary ? pb::SUMMARY
                                                 : pb::UNTYPED);
    for (const auto& m : f.metrics) {
      pb::Metric* pm = mf.add_metric();
      for (const auto& l : m.labels) {
        auto* lp = pm->add_label();
        lp->set_name(l.name);
        lp->set_value(l.value);
      }
      if (f.type == MetricType::kCounter) pm->mutable_counter()->set_value(m.value);
      if (f.type == MetricType::kGauge) pm->mutable_gauge()->set_value(m.value);
      if (f.type == MetricType::kUntyped) pm->mutable_untyped()->set_value(m.value);
      if (f.type == MetricType::kSummary) {
        auto* s = pm->mutable_summary();
        s->set_sample_count(m.sample_count);
        s->set_sample_sum(m.sample_sum);
        for (const auto& q : m.quantiles) {
          auto* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
      }
    }
    out.push_back(mf);
  }
  return out;
}

bool SameMessage(const pb::MetricFamily& a, const pb::MetricFamily& b) {
  google::protobuf::util::MessageDifferencer d;
  d.set_float_comparison(google::protobuf::util::MessageDifferencer::EXACT);
  // NaN quantiles must read back as NaN.
  google::protobuf::util::DefaultFieldComparator cmp;
  cmp.set_treat_nan_as_equal(true);
  d.set_field_comparator(&cmp);
  return d.Compare(a, b);
}

TEST(DelimitedEncoderTest, GeneratedClassesReadBackTheSameFamilies) {
  std::string out;
  for (const auto& f : EveryKind()) ASSERT_TRUE(EncodeDelimited(f, &out).ok());

  std::string want_bytes;
  for (const auto& mf : ExpectedProtos()) {
    google::protobuf::io::StringOutputStream sos(&want_bytes);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(mf, &sos));
  }
  // Field order and presence match the generated serializer byte for byte.
  EXPECT_EQ(out, want_bytes);

  google::protobuf::io::ArrayInputStream in(out.data(), static_cast<int>(out.size()));
  auto expected = ExpectedProtos();
  for (const auto& want : expected) {
    pb::MetricFamily got;
    bool clean_eof = false;
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&got, &in, &clean_eof));
    EXPECT_TRUE(SameMessage(got, want)) << got.DebugString();
  }
  pb::MetricFamily extra;
  bool clean_eof = false;
  EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&extra, &in, &clean_eof));
  EXPECT_TRUE(clean_eof);
}

TEST(DelimitedEncoderTest, LongStringsUseMultiByteLengths) {
  MetricFamily f{std::string(300, 'n'), std::string(20000, 'h'), MetricType::kGauge,
                 {Metric{{{"l", std::string(200, 'v')}}, 1, 0, 0, {}}}};
  std::string out;
  ASSERT_TRUE(EncodeDelimited(f, &out).ok());
  google::protobuf::io::ArrayInputStream in(out.data(), static_cast<int>(out.size()));
  pb::MetricFamily got;
  ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&got, &in, nullptr));
  EXPECT_EQ(got.name(), f.name);
  EXPECT_EQ(got.help(), f.help);
  EXPECT_EQ(got.metric(0).label(0).value(), f.metrics[0].labels[0].value);
  EXPECT_EQ(got.metric(0).gauge().value(), 1);
}

TEST(ProtoTextEncoderTest, BothTextFormsParseBack) {
  auto expected = ExpectedProtos();
  auto fams = EveryKind();
  for (Format format : {Format::kProtoText, Format::kProtoCompactText}) {
    for (size_t i = 0; i < fams.size(); ++i) {
      std::string out;
      ASSERT_TRUE(Encode(format, fams[i], &out).ok());
      ASSERT_EQ(out.back(), '\n');
      if (format == Format::kProtoCompactText) {
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "compact form is one line";
      }
      pb::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(out, &got)) << out;
      EXPECT_TRUE(SameMessage(got, expected[i])) << out;
    }
  }
}

// The hand-written text forms print exactly what the generated classes print,
// for every byte in a string and doubles that need 15, 17 or exponent digits.
TEST(ProtoTextEncoderTest, SameBytesAsTheGeneratedPrinter) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0,     -0.0,   1,      -42,   0.1,       1.0 / 3,  1e15,   1e16,
                                      1e-5,  5e-324, 2.5e21, 1e300, 123456789012345678.0, 9007199254740993.0,
                                      0.30000000000000004, 1.7976931348623157e308, inf, -inf,
                                      std::nan(""), -std::nan("")};
  auto fams = EveryKind();
  fams.push_back(MetricFamily{"bytes", every_byte, MetricType::kGauge,
                              {Metric{{{"v", every_byte}, {"utf8", "caf\xc3\xa9 \xe2\x82\xac"}}, 1, 0, 0, {}}}});
  MetricFamily doubles{"doubles", "", MetricType::kCounter, {}};
  MetricFamily summary{"quantiles", "h", MetricType::kSummary, {Metric{{}, 0, UINT64_MAX, 0, {}}}};
  for (double v : values) {
    doubles.metrics.push_back(Metric{{}, v, 0, 0, {}});
    summary.metrics[0].quantiles.push_back({v, -v});
  }
  fams.push_back(doubles);
  fams.push_back(summary);

  for (const auto& f : fams) {
    pb::MetricFamily mf;
    std::string delimited;
    ASSERT_TRUE(EncodeDelimited(f, &delimited).ok());
    google::protobuf::io::ArrayInputStream in(delimited.data(), static_cast<int>(delimited.size()));
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, nullptr));

    std::string want;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(mf, &want));
    std::string got;
    ASSERT_TRUE(EncodeProtoText(f, &got).ok());
    EXPECT_EQ(got, want + "\n") << f.name;

    got.clear();
    ASSERT_TRUE(EncodeCompactText(f, &got).ok());
    EXPECT_EQ(got, mf.ShortDebugString() + "\n") << f.name;
  }
}

// A series with a timestamp (before the epoch, too) in every form, beside
// one without, which must stay as it was.
TEST(EncoderTest, TimestampsAreWrittenOnlyWhereSet) {
  MetricFamily f{"t", "h", MetricType::kUntyped,
                 {Metric{{}, 1, 0, 0, {}, 1700000000250}, Metric{{{"a", "b"}}, 2, 0, 0, {}},
                  Metric{{{"a", "c"}}, 3, 0, 0, {}, -1000}}};
  std::string text;
  ASSERT_TRUE(EncodeText(f, &text).ok());
  EXPECT_EQ(text, "# HELP t h\n# TYPE t untyped\nt 1 1700000000250\nt{a=\"b\"} 2\nt{a=\"c\"} 3 -1000\n");

  std::string delimited;
  ASSERT_TRUE(EncodeDelimited(f, &delimited).ok());
  google::protobuf::io::ArrayInputStream in(delimited.data(), static_cast<int>(delimited.size()));
  pb::MetricFamily mf;
  ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, nullptr));
  ASSERT_EQ(mf.metric_size(), 3);
  EXPECT_EQ(mf.metric(0).timestamp_ms(), 1700000000250);
  EXPECT_FALSE(mf.metric(1).has_timestamp_ms());
  EXPECT_EQ(mf.metric(2).timestamp_ms(), -1000);
  std::string want_bytes;
  {
    google::protobuf::io::StringOutputStream sos(&want_bytes);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(mf, &sos));
  }
  EXPECT_EQ(delimited, want_bytes);

  std::string want, got;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(mf, &want));
  ASSERT_TRUE(EncodeProtoText(f, &got).ok());
  EXPECT_EQ(got, want + "\n");
}

TEST(PromtoolTest, AcceptsTheTextOutput) {
  if (access(PROMTOOL_PATH, X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  char dir_template[] = "/tmp/metrics_promtool_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string in_path = dir + "/in.prom";
  const std::string out_path = dir + "/out.txt";
  {
    std::ofstream f(in_path);
    auto fams = EveryKind();
    for (auto& fam : fams) {
      if (fam.help.empty()) fam.help = "Linted families need help.";
    }
    f << TextOf(fams);
  }
  const std::string cmd = "timeout 30 " + std::string(PROMTOOL_PATH) + " check metrics < " +
                          in_path + " > " + out_path + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream report(out_path);
  std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace
}  // namespace platform::metrics
