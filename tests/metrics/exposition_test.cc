/*
 * Checks how gathered metrics reach an HTTP client and how a wrapped handler feeds metrics back
 * into a registry. Requests built in memory go through ServeMetrics or an instrumented handler
 * into a recording writer, whose status, headers and body are then compared exactly. The fixture's
 * registry holds one counter and one gauge with fixed values, so the expected text is a constant.
 * Failures are provoked at two stages, merging and encoding, and each must replace the whole
 * response with a plain 500.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/metrics/encode.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/instrument.h"
#include "platform/metrics/value.h"

namespace platform::metrics {
namespace {

using platform::http::RecordingResponseWriter;
using platform::http::Request;

// The host goes into its own field and not into the headers, so a test that wants a Host header
// has to pass one. Without arguments nothing is negotiated.
Request Get(std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  r.target = "/metrics";
  r.path = "/metrics";
  r.proto = "HTTP/1.1";
  r.host = "localhost:9104";
  r.headers = std::move(headers);
  return r;
}

// Inflates in a single call, so the output must fit the 1 MiB buffer; a larger body would not
// reach Z_STREAM_END and the check would fail.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a bare
  // zlib stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused zero bytes off, which would otherwise break the comparison with the expected
  // body.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class ExpositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty middle part adds no extra underscore: "app", "" and "hits_total" give
    // app_hits_total.
    auto c = std::make_shared<Counter>(Opts{"app", "", "hits_total", "Hits.", {}});
    c->Add(3);
    ASSERT_TRUE(registry_.Register(c).ok());
    auto g = std::make_shared<Gauge>(Opts{"app", "", "level", "Level.", {}});
    g->Set(0.25);
    ASSERT_TRUE(registry_.Register(g).ok());
  }
  Registry registry_;
  // Compared byte for byte, so it must follow the values set in SetUp and the name order of
  // families, app_hits_total before app_level.
  const std::string text_ =
      "# HELP app_hits_total Hits.\n# TYPE app_hits_total counter\napp_hits_total 3\n"
      "# HELP app_level Level.\n# TYPE app_level gauge\napp_level 0.25\n";
};

TEST_F(ExpositionTest, ServesTextByDefaultAndKeepsEarlierHeaders) {
  RecordingResponseWriter w;
  w.SetHeader("X-Tarnix-Role-Port", "ma:3306");
  ServeMetrics(registry_, w, Get());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), text_);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(w.GetHeader("Content-Length"), std::to_string(text_.size()));
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.GetHeader("X-Tarnix-Role-Port"), "ma:3306");
}

TEST_F(ExpositionTest, NegotiatesProtobufAndGzip) {
  RecordingResponseWriter w;
  // Protobuf wins with 0.7 against 0.3 for text, and gzip is taken although it stands second with
  // a quality below 1.
  ServeMetrics(registry_, w,
               Get({{"Accept",
                     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                     "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"},
                    {"Accept-Encoding", "deflate, gzip;q=0.5"}}));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "gzip");
  // The length counts the compressed bytes that are sent, not the encoded size before gzip.
  EXPECT_EQ(w.GetHeader("Content-Length"), std::to_string(w.Body().size()));
  std::string want;
  // EncodeDelimited appends, so the families line up in one string in gather order. Gathering
  // again is comparable because no value changes between the two calls.
  for (const auto& f : registry_.Gather().families) ASSERT_TRUE(EncodeDelimited(f, &want).ok());
  EXPECT_EQ(Gunzip(w.Body()), want);
}

TEST_F(ExpositionTest, GatheringErrorAnswers500) {
  Registry broken;
  auto c = std::make_shared<Gauge>(Opts{"", "", "dup", "h", {}});
  ASSERT_TRUE(broken.Register(c).ok());
  // Another registry sends the same series: the merge refuses it.
  Registry other;
  ASSERT_TRUE(other.Register(std::make_shared<Gauge>(Opts{"", "", "dup", "h", {}})).ok());
  // The fixture's registry contributes valid families, yet the expected body holds only the error:
  // one failed merge discards the good output too.
  Gatherers g({&registry_, &broken, &other});
  RecordingResponseWriter w;
  w.SetHeader("X-Tarnix-Cluster-Id", "c1");
  // Asks for gzip to show that an error body stays uncompressed even for a client that accepts it.
  ServeMetrics(g, w, Get({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(),
            "An error has occurred during metrics gathering:\n\n"
            "collected metric dup{} was collected before with the same name and label values\n");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.GetHeader("X-Tarnix-Cluster-Id"), "c1");
}

// Hands out a family that no encoder accepts.
class EmptyFamilyGatherer : public Gatherer {
 public:
  GatherResult Gather() override {
    GatherResult r;
    // The family has a name and type but no series. The error list stays empty, so gathering
    // succeeds and the failure first appears in the encoder.
    r.families.push_back(MetricFamily{"hollow", "h", MetricType::kGauge, {}});
    return r;
  }
};

TEST_F(ExpositionTest, EncodingErrorAnswers500) {
  EmptyFamilyGatherer g;
  RecordingResponseWriter w;
  ServeMetrics(g, w, Get());
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "An error has occurred during metrics encoding:\n\nMetricFamily hollow has no metrics\n");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
}

// The result points into r.families, or is null if the name is absent. It must not outlive r, so
// keep the gather in a variable instead of passing a temporary.
const MetricFamily* Find(const GatherResult& r, const std::string& name) {
  for (const auto& f : r.families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(InstrumentTest, ObservesAfterTheHandlerReturns) {
  Registry reg;
  int calls = 0;
  platform::http::Handler inner = [&](platform::http::ResponseWriter& w, const Request&) {
    // Only the first call can expect the family to be absent; by the second, the first request has
    // been counted.
    if (++calls == 1) {
      // The request being answered is not yet counted.
      auto now = reg.Gather();
      EXPECT_EQ(Find(now, "http_requests_total"), nullptr);
    }
    w.SetStatus(201);
    (void)w.Write("hello");
  };
  auto h = InstrumentHandler("metrics", inner, reg);

  // Host repeats the request's host field. The expected size counts those 14 bytes once and
  // nothing for the header's name.
  Request r = Get({{"Accept", "*/*"}, {"Host", "localhost:9104"}});
  r.method = "NOTIFY";
  r.target = "/metrics?x=1";
  // Only the declared length is set, with no body supplied, and these 10 bytes still enter the
  // request size.
  r.content_length = 10;
  RecordingResponseWriter w;
  h(w, r);
  ASSERT_EQ(calls, 1);

  auto g = reg.Gather();
  ASSERT_TRUE(g.ok()) << g.error().message();
  const MetricFamily* requests = Find(g, "http_requests_total");
  ASSERT_NE(requests, nullptr);
  EXPECT_EQ(requests->help, "Total number of HTTP requests made.");
  ASSERT_EQ(requests->metrics.size(), 1u);
  // Labels come sorted by name, and the method is lowercased from "NOTIFY".
  EXPECT_EQ(requests->metrics[0].labels,
            (std::vector<LabelPair>{{"code", "201"}, {"handler", "metrics"}, {"method", "notify"}}));
  EXPECT_EQ(requests->metrics[0].value, 1);

  struct Want {
    const char* name;
    const char* help;
    double sum;  // negative: only checked to be positive
  } wants[] = {
      {"http_request_duration_microseconds", "The HTTP request latencies in microseconds.", -1},
      // "/metrics?x=1" + "NOTIFY" + "HTTP/1.1" + "Accept" "*/*" + host + body length
      {"http_request_size_bytes", "The HTTP request sizes in bytes.", 12 + 6 + 8 + 6 + 3 + 14 + 10},
      {"http_response_size_bytes", "The HTTP response sizes in bytes.", 5},
  };
  for (const auto& want : wants) {
    const MetricFamily* f = Find(g, want.name);
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->type, MetricType::kSummary);
    EXPECT_EQ(f->help, want.help);
    ASSERT_EQ(f->metrics.size(), 1u);
    // The summaries are split by handler alone, without the code and method labels of the counter.
    EXPECT_EQ(f->metrics[0].labels, (std::vector<LabelPair>{{"handler", "metrics"}}));
    EXPECT_EQ(f->metrics[0].sample_count, 1u);
    if (want.sum >= 0) {
      // Exact comparison works because the sums are small whole numbers: the request parts add up
      // to 59, and "hello" gives 5.
      EXPECT_EQ(f->metrics[0].sample_sum, want.sum) << want.name;
    } else {
      EXPECT_GT(f->metrics[0].sample_sum, 0) << want.name;
    }
  }

  // Wrapping again with the same name reuses the registered collectors.
  auto again = InstrumentHandler("metrics", inner, reg);
  RecordingResponseWriter w2;
  again(w2, r);
  auto g2 = reg.Gather();
  ASSERT_TRUE(g2.ok()) << g2.error().message();
  // The second request has the same code, handler and method, so its series goes from 1 to 2.
  // Separate collectors would not add up like this.
  EXPECT_EQ(Find(g2, "http_requests_total")->metrics[0].value, 2);
  EXPECT_EQ(Find(g2, "http_response_size_bytes")->metrics[0].sample_count, 2u);
}

}  // namespace
}  // namespace platform::metrics
