/*
 * Writes already encoded samples to a sink in vector order, stopping at the first failure and
 * returning it.
 */
#include "tarnix_exporter/sampler/line_writer.h"

namespace tarnix::sampler {

platform::Error WriteSamples(const std::vector<SampleLine>& samples, LineSink& sink) {
  for (const SampleLine& s : samples) {
    if (platform::Error err = sink.WriteLine(s.blob_type, s.keys_json, s.values_json); !err.ok()) {
      return err;
    }
  }
  return {};
}

}  // namespace tarnix::sampler
