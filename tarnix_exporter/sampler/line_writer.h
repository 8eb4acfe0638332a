// The sample line stream: where samplers put their lines, and the line format.
// A line is a blob type, TAB, a keys JSON object, TAB, a values JSON object,
// line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tarnix::sampler {

// Receives the lines of one request. Used by one request at a time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Appends one line made of the three texts, unchanged. A failure is final
  // (the reader has gone away): a sampler stops at the first one and returns
  // it, and nothing it read in that call counts as delivered.
  virtual platform::Error WriteLine(std::string_view blob_type, std::string_view keys_json,
                                    std::string_view values_json) = 0;
};

// One sample: one line of the stream.
struct SampleLine {
  std::string blob_type;
  std::string keys_json;
  std::string values_json;
};

// Writes the samples in order, stopping at the first failed line and
// returning its error; what was written before stays. An empty list writes
// nothing.
platform::Error WriteSamples(const std::vector<SampleLine>& samples, LineSink& sink);

}  // namespace tarnix::sampler
