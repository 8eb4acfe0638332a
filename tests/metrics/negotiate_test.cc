#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "platform/metrics/negotiate.h"

namespace platform::metrics {
namespace {

TEST(NegotiateTest, AcceptHeaders) {
  struct Case {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"application/json", Format::kText},
      // A monitoring server's default header (text preferred, openmetrics not offered here).
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText},
      // The same server with its native-histograms feature.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
       "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
       "q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kProtoDelimited},
      // Quality beats position.
      {"text/plain;version=0.0.4;q=0.3,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7",
       Format::kProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.3,"
       "text/plain;version=0.0.4;q=0.7",
       Format::kText},
      // Equal quality: the first entry decides.
      {"text/plain;version=0.0.4,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::kText},
      // Blanks around parameters, as browsers and proxies write them.
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       Format::kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       Format::kProtoCompactText},
      // Protobuf entries that do not name our message or a known encoding do not decide...
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;q=0.5",
       Format::kProtoText},
      // ...and neither does a text/plain entry of another version.
      {"text/plain;version=1.0.0,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.5",
       Format::kProtoDelimited},
      // Specificity at equal quality: */* after the concrete type.
      {"*/*;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.5",
       Format::kProtoDelimited},
      // Quality 0 means "not acceptable".
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0",
       Format::kText},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;
}

TEST(NegotiateTest, ContentTypes) {
  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(ContentType(Format::kProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text");
  EXPECT_EQ(ContentType(Format::kProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

TEST(AcceptsGzipTest, AcceptEncodingHeaders) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip, deflate, br", true},
      {"  gzip  ", true},
      {"deflate", false},
      {"", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"gzip ;q=1", false},  // neither "gzip" nor "gzip;" once trimmed
      {"identity,gzip;q=0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

// A body that compresses well, and one that does not, whose output spans
// several of the compressor's output pieces.
TEST(GzipTest, RoundTripsThroughZlib) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "metric_" + std::to_string(i % 97) + " 1\n";
  std::string noise(300000, '\0');
  std::mt19937 rng(17);
  for (char& c : noise) c = static_cast<char>(rng());
  for (const std::string& input : {text, noise, std::string()}) {
    SCOPED_TRACE(input.size());
    std::string out = "prefix";
    ASSERT_TRUE(GzipCompress(input, &out).ok());
    ASSERT_EQ(out.substr(0, 6), "prefix");
    std::string gz = out.substr(6);
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);

    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string back(input.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(back.data());
    zs.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
    back.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(back, input);

    // The same stream fed in uneven slices, as a body written piece by piece.
    GzipWriter streamed;
    for (size_t at = 0, step = 1; at < input.size(); at += step, step = step * 7 + 1) {
      ASSERT_TRUE(streamed.Add(std::string_view(input).substr(at, step)).ok());
    }
    ASSERT_TRUE(streamed.Finish().ok());
    std::string joined;
    for (std::string_view part : streamed.Output()) joined.append(part);
    EXPECT_EQ(joined.size(), streamed.size());
    EXPECT_EQ(joined, gz) << "a stream fed in slices differs from one fed at once";
  }
}

}  // namespace
}  // namespace platform::metrics
