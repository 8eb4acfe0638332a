#include "platform/metrics/exposition.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/encode.h"
#include "platform/metrics/negotiate.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

namespace {

// About the size of a family's text form, from its first series, so that a
// piece of the body can be sized before the family is written into it.
size_t EstimateSize(const MetricFamily& family) {
  if (family.metrics.empty()) return 0;
  size_t total = family.name.size() * 2 + family.help.size() + 32;
  size_t line = family.name.size() + 16;  // name, braces, value, newline
  for (const auto& lp : family.metrics.front().labels) line += lp.name.size() + lp.value.size() + 4;
  line += family.metrics.front().quantiles.size() * (line + 16);
  if (family.type == MetricType::kSummary) line *= 3;
  total += line * family.metrics.size();
  return total + total / 8;
}

// The body is written in pieces of about this size rather than into one
// buffer: a piece fits the holes the gather leaves as its families are freed,
// where a body of megabytes took fresh memory beside them; and a compressed
// answer never holds its text whole, each piece going to the compressor once
// full and then reused.
constexpr size_t kPiece = 128 << 10;

// Writes each family into the body as it comes, freeing its series once
// written, so that the request never holds the whole gather and the whole
// body at once.
class BodyBuilder {
 public:
  BodyBuilder(Format format, bool gzip) : format_(format) {
    if (gzip) gzip_.emplace();
  }

  platform::Error Add(MetricFamily& family) {
    const size_t estimate = EstimateSize(family);
    if (!piece_.empty() && piece_.size() + estimate > piece_.capacity()) {
      if (Error e = HandOver(); !e.ok()) return e;
    }
    if (piece_.capacity() < estimate || piece_.capacity() < kPiece) piece_.reserve(std::max(estimate, kPiece));
    if (Error e = Encode(format_, family, &piece_); !e.ok()) return e;
    family.metrics.Release();
    return Error();
  }

  // The finished body, in order; the views live as long as the builder.
  platform::Result<std::vector<std::string_view>> Finish() {
    if (Error e = HandOver(); !e.ok()) return e;
    if (gzip_) {
      if (Error e = gzip_->Finish(); !e.ok()) return e;
      return gzip_->Output();
    }
    return std::vector<std::string_view>(pieces_.begin(), pieces_.end());
  }

  bool compressed() const { return gzip_.has_value(); }

 private:
  platform::Error HandOver() {
    if (piece_.empty()) return Error();
    if (gzip_) {
      Error e = gzip_->Add(piece_);
      piece_.clear();  // its memory serves the next piece
      return e;
    }
    pieces_.push_back(std::move(piece_));
    piece_ = std::string();
    return Error();
  }

  const Format format_;
  std::optional<GzipWriter> gzip_;
  std::string piece_;                // being written
  std::vector<std::string> pieces_;  // written, when not compressed
};

template <typename Each>
Error ForEachFamily(GatherResult& gathered, const Each& each) {
  for (auto& family : gathered.families) {
    if (Error e = each(family); !e.ok()) return e;
  }
  return Error();
}
template <typename Each>
Error ForEachFamily(MergedGather& gathered, const Each& each) {
  return gathered.ForEach(each);
}

// Gathers `gatherer` and writes each family into `body`; false when it has
// answered with an error instead.
template <typename Gathered>
bool EncodeGathered(Gathered gathered, BodyBuilder& body, platform::http::ResponseWriter& w) {
  if (!gathered.ok()) {
    platform::http::WriteError(
        w, "An error has occurred during metrics gathering:\n\n" + gathered.error().message());
    return false;
  }
  Error e = ForEachFamily(gathered, [&body](MetricFamily& family) { return body.Add(family); });
  if (!e.ok()) {
    platform::http::WriteError(w, "An error has occurred during metrics encoding:\n\n" + e.message());
    return false;
  }
  return true;
}

}  // namespace

void ServeMetrics(Gatherer& gatherer, platform::http::ResponseWriter& w,
                  const platform::http::Request& r) {
  const Format format = Negotiate(r.Header("Accept"));
  BodyBuilder body(format, AcceptsGzip(r.Header("Accept-Encoding")));
  // Several gatherers' families are encoded where each gather left them.
  auto* several = dynamic_cast<Gatherers*>(&gatherer);
  if (!(several ? EncodeGathered(several->GatherMerged(), body, w) : EncodeGathered(gatherer.Gather(), body, w))) {
    return;
  }
  auto parts = body.Finish();
  if (!parts.ok()) {
    platform::http::WriteError(w, "An error has occurred during metrics encoding:\n\n" + parts.error().message());
    return;
  }
  size_t size = 0;
  for (std::string_view part : *parts) size += part.size();
  if (body.compressed()) w.SetHeader("Content-Encoding", "gzip");
  w.SetHeader("Content-Type", ContentType(format));
  w.SetHeader("Content-Length", std::to_string(size));
  w.SetStatus(200);
  // A failed write means the peer went away; nothing is left to tell it.
  (void)w.WriteParts(*parts);
}

}  // namespace platform::metrics
