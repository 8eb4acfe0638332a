// Builds metric families from the input, both directly and through a
// registry, and encodes them in every format. The delimited form must read
// back through the generated classes, and the hand-written text forms must
// print what the generated printer prints; nothing may crash or leak.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/metrics/encode.h"
#include "platform/metrics/negotiate.h"
#include "platform/metrics/registry.h"
#include "proto/metrics.pb.h"

namespace {

using namespace platform::metrics;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Text() {
    size_t n = Byte() % 24;
    n = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  double Double() {
    double d = 0;
    uint8_t buf[8] = {};
    for (auto& b : buf) b = Byte();
    std::memcpy(&d, buf, 8);
    return d;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Rows : public Collector {
 public:
  explicit Rows(std::vector<platform::Result<ConstMetric>> ms) : ms_(std::move(ms)) {}
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink) override {
    for (const auto& m : ms_) sink.Send(m);
  }

 private:
  std::vector<platform::Result<ConstMetric>> ms_;
};

void EncodeAll(const MetricFamily& f) {
  for (Format format : {Format::kText, Format::kProtoText, Format::kProtoCompactText}) {
    std::string out;
    (void)Encode(format, f, &out);  // only crashes and leaks matter here
  }
  std::string out;
  if (!EncodeDelimited(f, &out).ok()) return;
  io::prometheus::client::MetricFamily back;
  google::protobuf::io::ArrayInputStream in(out.data(), static_cast<int>(out.size()));
  if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&back, &in, nullptr) ||
      back.name() != f.name || back.metric_size() != static_cast<int>(f.metrics.size())) {
    std::abort();
  }
  // The hand-written text forms print what the generated printer prints.
  std::string want;
  std::string got;
  if (!google::protobuf::TextFormat::PrintToString(back, &want) || !EncodeProtoText(f, &got).ok() ||
      got != want + "\n") {
    std::abort();
  }
  got.clear();
  if (!EncodeCompactText(f, &got).ok() || got != back.ShortDebugString() + "\n") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  std::string header = r.Text();
  (void)Negotiate(header);
  (void)AcceptsGzip(header);

  std::vector<platform::Result<ConstMetric>> sent;
  const int families = r.Byte() % 4 + 1;
  for (int fi = 0; fi < families; ++fi) {
    MetricFamily f;
    f.name = r.Text();
    f.help = r.Text();
    f.type = static_cast<MetricType>(r.Byte() % 4);
    std::vector<std::string> label_names(r.Byte() % 4);
    for (auto& n : label_names) n = r.Text();
    auto desc = Desc::New(f.name, f.help, label_names);
    const int metrics = r.Byte() % 5;
    for (int mi = 0; mi < metrics; ++mi) {
      Metric m;
      std::vector<std::string> values;
      for (const auto& n : label_names) {
        values.push_back(r.Text());
        m.labels.push_back(LabelPair{n, values.back()});
      }
      m.value = r.Double();
      if (f.type == MetricType::kSummary) {
        m.sample_count = r.Byte();
        m.sample_sum = r.Double();
        std::map<double, double> qs;
        for (int q = r.Byte() % 3; q > 0; --q) {
          double quantile = r.Double(), value = r.Double();
          m.quantiles.push_back(Quantile{quantile, value});
          qs[quantile] = value;
        }
        sent.push_back(NewConstSummary(desc, m.sample_count, m.sample_sum, qs, values));
      } else {
        ValueType vt = f.type == MetricType::kCounter ? ValueType::kCounter
                       : f.type == MetricType::kGauge ? ValueType::kGauge
                                                      : ValueType::kUntyped;
        sent.push_back(NewConstMetric(desc, vt, m.value, values));
      }
      f.metrics.push_back(std::move(m));
    }
    EncodeAll(f);
  }

  // The outcomes do not matter here, only that no input crashes or trips a
  // sanitizer on the way through registration, gathering and encoding.
  Registry a, b;
  const size_t half = sent.size() / 2;
  (void)a.Register(std::make_shared<Rows>(std::vector<platform::Result<ConstMetric>>(sent.begin(), sent.begin() + half)));
  (void)b.Register(std::make_shared<Rows>(std::vector<platform::Result<ConstMetric>>(sent.begin() + half, sent.end())));
  Gatherers both({&a, &b});
  GatherResult g = both.Gather();
  (void)g.error();
  std::string body;
  for (const auto& f : g.families) {
    EncodeAll(f);
    (void)EncodeText(f, &body);
  }
  std::string gz;
  (void)GzipCompress(body, &gz);
  return 0;
}
