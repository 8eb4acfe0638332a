// The sample line stream: where samplers put their lines, and the line format.
// A line is a blob type, TAB, a keys JSON object, TAB, a values JSON object,
// line feed.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace tarnix::sampler {

// Receives the lines of one request. Used by one request at a time.
//
// Samplers write each line as its row arrives from the node and keep none,
// so WriteLine may block (while the reader is slow) and that wait holds back
// the read from the node: a request costs a few buffers whatever its size.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Appends one line made of the three texts, unchanged; the texts need not
  // outlive the call. A failure is final (the reader has gone away): a
  // sampler stops reading at once and returns it, and nothing it read in
  // that call counts as delivered, although the lines before it stay
  // written.
  virtual platform::Error WriteLine(std::string_view blob_type, std::string_view keys_json,
                                    std::string_view values_json) = 0;
};

}  // namespace tarnix::sampler
