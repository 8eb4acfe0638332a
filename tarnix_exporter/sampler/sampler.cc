#include "tarnix_exporter/sampler/sampler.h"

#include "platform/log/log.h"
#include "tarnix_exporter/sampler/samplers.h"

namespace tarnix::sampler {
namespace {

// Set while the command line is parsed, only read afterwards.
bool sample_queries = false;

}  // namespace

void DefineFlags(platform::flags::FlagSet& flags) {
  flags.Bool("sample.queries", "include mv_queries with sample.activities", false, &sample_queries);
}

std::vector<std::pair<SamplerPtr, bool>> SamplerRegistry() {
  return {
      {std::make_shared<ActivitySampler>(), true},
      {std::make_shared<PipelineSampler>(), true},
      {std::make_shared<ClusterInfoSampler>(), true},
      {std::make_shared<EventsSampler>(), true},
  };
}

bool SampleQueries() { return sample_queries; }

void SetSampleQueriesForTesting(bool on) { sample_queries = on; }

platform::Result<uint64_t> ParseMark(std::string_view text) {
  auto fail = [&](const char* why) {
    return platform::Error("parsing " + platform::Quote(text) + ": " + why);
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return fail("value out of range");
  return value;
}

MarkOverride ParseMarkOverride(std::string_view text) {
  MarkOverride out;
  if (text.empty()) return out;
  auto parsed = ParseMark(text);
  if (parsed.ok()) {
    out.bound = *parsed;
  } else {
    out.refused = parsed.error().message();
  }
  return out;
}

}  // namespace tarnix::sampler
