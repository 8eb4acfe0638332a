// The sampler contract and the registry of every sampler. A sampler turns rows
// of the node's views into sample lines; it knows nothing of HTTP: it gets the
// request's parameters as a plain value and a sink for its lines, and returns
// what failed. The handler owns status, headers and the failure answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/role.h"
#include "tarnix_exporter/sampler/line_writer.h"

namespace tarnix::sampler {

// A progress-mark parameter of the request ("last_event_ts", "batch_id"):
// absent, a valid bound, or refused. A refused value is not an error of the
// request: the sampler logs why and falls back to its mark.
struct MarkOverride {
  std::optional<uint64_t> bound;  // set when the text was a valid number
  std::string refused;            // why a given text was not, or ""
};

// What one samples request asks of the samplers, parsed once by the handler
// and shared by every sampler of the request. A plain value, so a test builds
// it by hand. Whatever a later request needs (a deadline, a cancellation
// token) becomes a field here, not a parameter of every sampler.
struct SampleRequest {
  MarkOverride last_event_ts;
  MarkOverride batch_id;
};

// Parses a progress-mark parameter: decimal digits only (no sign, no blank),
// at most 64 bits. The error says which text was refused and whether it was
// no number at all or too large for one.
platform::Result<uint64_t> ParseMark(std::string_view text);

// The override for a parameter's text. A missing and an empty value are both
// absent.
MarkOverride ParseMarkOverride(std::string_view text);

// A sampler. Values are made at start-up and shared by concurrent requests,
// so every operation is const and safe to call from several threads at once;
// the only state that outlives a call is the process-wide store in
// mark_store.h.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // The help text of its on/off flag "sample." + Name().
  virtual std::string Help() const = 0;
  virtual std::string Name() const = 0;
  virtual bool RunOnRole(Role role) const = 0;
  // Runs the sampler's statements on `db` (never closing it, closing every
  // result it opens) and writes its lines to `sink` as their rows arrive,
  // keeping none (line_writer.h). On failure returns the first error, from
  // the node or from the sink, and stops there; lines written before it
  // stay written, so a result cut mid-way (a node error, a lost connection,
  // the deadline) leaves the lines of its first rows, to which the caller
  // appends the error. Does not log that error: reporting it is the
  // caller's. A progress mark (mark_store.h) moves only when its statement's
  // result was read to its end and every line of it written.
  virtual platform::Error Sample(const SampleRequest& request, LineSink& sink,
                                 platform::sql::Pool& db) const = 0;
};

using SamplerPtr = std::shared_ptr<const Sampler>;

// What the four samplers share: they run on a master aggregator alone
// (equality with 4, not a bit test).
class MasterSampler : public Sampler {
 public:
  bool RunOnRole(Role role) const override { return role == kRoleMasterAggregator; }
};

// Defines the package's flag sample.queries.
void DefineFlags(platform::flags::FlagSet& flags);

// Every sampler and whether it is on by default, in a fixed order.
std::vector<std::pair<SamplerPtr, bool>> SamplerRegistry();

// The value of the flag sample.queries; fixed once the command line is parsed.
bool SampleQueries();
// Test seam: sets the flag's value.
void SetSampleQueriesForTesting(bool on);

}  // namespace tarnix::sampler
