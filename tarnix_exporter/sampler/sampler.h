// The sampler package: the Sampler contract, the sample line stream, the
// connection choice, failure answers and the process-wide progress marks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/record.h"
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

// What the four samplers share: the connection string their own pools use,
// Init as a copy that takes it, and the role they run on, a master aggregator
// alone (equality with 4, not a bit test).
template <class Derived>
class MasterSampler : public Sampler {
 public:
  std::string DSN;

  SamplerPtr Init(const std::string& dsn) const override {
    auto copy = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    copy->DSN = dsn;
    return copy;
  }
  bool RunOnRole(Role role) const override { return role == kRoleMasterAggregator; }
};

// Defines the package's flag sample.queries.
void DefineFlags(platform::flags::FlagSet& flags);

// Every sampler (with an empty connection string) and whether it is on by
// default, in a fixed order.
std::vector<std::pair<SamplerPtr, bool>> SamplerRegistry();

// One sample: one line of the stream.
struct sampleCSV {
  std::string BlobType;
  std::string KeysJSON;
  std::string ValuesJSON;
};

// Writes each sample as BlobType, TAB, KeysJSON, TAB, ValuesJSON, line feed,
// piece by piece and unchanged. Stops at the first failed write and returns
// it; what was written before stays. An empty list writes nothing.
platform::Error marshalSamples(const std::vector<sampleCSV>& samples,
                               platform::http::ResponseWriter& response);

// The package's process-wide values. They start empty or zero, live until
// the process ends, and are guarded by one lock: each call below is one step
// under it, so a raise can never lose a larger value.
std::string ClusterId();
void SetClusterId(std::string id);
uint64_t lastEventTime();
// Stores `t` when it is greater than the mark; never lowers it.
void RaiseLastEventTime(uint64_t t);
uint64_t lastBatchId();
void RaiseLastBatchId(uint64_t id);
// The value of the flag sample.queries; fixed once the command line is parsed.
bool sampleQueries();

// Test seams: start the marks and the cluster id over, set the flag's value.
void ResetStateForTesting();
void SetSampleQueriesForTesting(bool on);

// ---- Shared by the samplers of this package ----

// The connection of one Sample call: the caller's pool when it gave one,
// otherwise a pool opened on `dsn` with the client's defaults that is closed
// when this object goes away. If opening fails, the constructor logs
// "Error opening connection to db: <error>" and the error, answers the
// failure on `response`, and error() holds it.
class CallConnection {
 public:
  CallConnection(platform::sql::Pool* given, const std::string& dsn,
                 platform::http::ResponseWriter& response);
  ~CallConnection();
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;

  const platform::Error& error() const { return error_; }
  // Valid only when error() is empty.
  platform::sql::Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<platform::sql::Pool> own_;
  platform::sql::Pool* pool_ = nullptr;
  platform::Error error_;
};

// What one result row becomes: a record of `parts` (matched by column name),
// of which `keys_part` gives the keys object and `values_part` the values
// object; a values_part of -1 gives the fixed values object "{}".
struct RowShape {
  std::string_view blob_type;
  std::vector<const platform::json::Schema*> parts;
  int keys_part = 0;
  int values_part = 1;
};

// Optional hooks for samplers that follow their rows.
struct RowHooks {
  // Each row that was read into its record, before it is encoded.
  std::function<void(const std::vector<platform::json::Values>& record)> on_read;
  // Once after the last row, before the result's end is checked.
  std::function<void()> after_rows;
};

// The common steps from query to lines: sends `statement`; reads every row
// into a fresh record (a row that fails to read or to encode is logged at
// warning and skipped); then, if the result ended on an error, writes
// nothing; otherwise writes all samples with marshalSamples. A failed query,
// failed result or failed write is logged at error, answered with WriteError
// and returned. The result is closed on every path.
platform::Error SampleRows(platform::http::ResponseWriter& response, platform::sql::Pool& db,
                           const std::string& statement, const RowShape& shape,
                           const RowHooks& hooks = {});

// Parses a progress-mark parameter: decimal digits only (no sign, no blank),
// at most 64 bits. Errors read `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`.
platform::Result<uint64_t> parseMark(std::string_view text);

// Logs `err` at error level, answers it on `response`, and returns it.
platform::Error Fail(platform::http::ResponseWriter& response, platform::Error err);

}  // namespace tarnix::sampler
