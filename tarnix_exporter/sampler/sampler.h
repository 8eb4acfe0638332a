// The sampler package: the Sampler contract, the sample line stream, the
// connection choice, failure answers and the process-wide progress marks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/role.h"

namespace tarnix::sampler {

// A sampler copies rows of the node's views into sample lines. Values are
// immutable after Init and shared by concurrent requests: Sample works on a
// copy of its own state, so nothing one call stores survives into the next.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // The help text of its on/off flag "sample." + Name().
  virtual std::string Help() const = 0;
  // A copy of this sampler whose connection string is `dsn`. Opens nothing.
  virtual std::shared_ptr<const Sampler> Init(const std::string& dsn) const = 0;
  virtual std::string Name() const = 0;
  virtual bool RunOnRole(Role role) const = 0;
  // Writes the sampler's lines into `response`. Uses `connection` when given,
  // otherwise opens (and closes before returning) a pool of its own on its
  // connection string. On failure it has already logged and answered the
  // error (see WriteError semantics) and returns it.
  virtual platform::Error Sample(platform::http::ResponseWriter& response,
                                 const platform::http::Request& request,
                                 platform::sql::Pool* connection) const = 0;
};

using SamplerPtr = std::shared_ptr<const Sampler>;

// Defines the package's flag sample.queries.
void DefineFlags(platform::flags::FlagSet& flags);

// Every sampler (with an empty connection string) and whether it is on by
// default, in a fixed order.
std::vector<std::pair<SamplerPtr, bool>> SamplerRegistry();

}  // namespace tarnix::sampler
