#include "tarnix_exporter/sampler/samplers.h"

#include "tarnix_exporter/sampler/after_mark.h"
#include "tarnix_exporter/sampler/mark_store.h"

namespace tarnix::sampler {
namespace {

using platform::json::Field;
using platform::json::Kind;
using platform::json::Schema;

// The bound follows as a decimal integer.
constexpr char kBatchesStatementPrefix[] =
    "SELECT database_name, pipeline_name, ifnull(batch_id,0) batch_id, batch_state, "
    "ifnull(batch_rows_written,0) batch_rows_written, ifnull(batch_time,0) batch_time, "
    "ifnull(batch_start_unix_timestamp,0) batch_start_unix_ts, batch_partition_state, "
    "ifnull(batch_partition_parsed_rows,0) batch_partition_parsed_rows, batch_source_partition_id, "
    "ifnull(batch_earliest_offset,0) batch_earliest_offset, "
    "ifnull(batch_latest_offset,0) batch_latest_offset, "
    "ifnull(batch_partition_time,0) batch_partition_time, "
    "ifnull(batch_partition_extracted_bytes,0) batch_partition_extracted_bytes, "
    "ifnull(batch_partition_transformed_bytes,0) batch_partition_transformed_bytes, "
    "host, port, partition FROM information_schema.pipelines_batches "
    "WHERE batch_partition_state in ('Succeeded', 'Failed') AND batch_id > ";

// Host, port and partition gain a batch_ prefix in the JSON. A row with a NULL or zero batch id is
// not returned, because neither is above an unsigned bound.
constexpr Field kPipeKeys[] = {
    {"database_name", "database_name", Kind::kText, false},
    {"pipeline_name", "pipeline_name", Kind::kText, false},
    {"batch_id", "batch_id", Kind::kUint64, false},
    {"batch_state", "batch_state", Kind::kText, false},
    {"batch_start_unix_ts", "batch_start_unix_ts", Kind::kFloat64, false},
    {"batch_partition_state", "batch_partition_state", Kind::kText, false},
    {"batch_source_partition_id", "batch_source_partition_id", Kind::kText, false},
    {"batch_earliest_offset", "batch_earliest_offset", Kind::kInt64, false},
    {"batch_latest_offset", "batch_latest_offset", Kind::kInt64, false},
    {"host", "batch_host", Kind::kText, false},
    {"port", "batch_port", Kind::kInt64, false},
    {"partition", "batch_partition", Kind::kInt64, false},
};
// Index of batch_id within kPipeKeys, counted from 0. Inserting a field before it without changing
// this would make the mark follow another column, or make std::get<uint64_t> throw if that field
// is of another kind.
constexpr size_t kBatchIdField = 2;

// The two times are read as floating point and the row and byte counts as 32-bit integers; the
// ifnull calls in the statement give each of these columns a number.
constexpr Field kPipeVals[] = {
    {"batch_rows_written", "batch_rows_written", Kind::kInt32, false},
    {"batch_time", "batch_time", Kind::kFloat64, false},
    {"batch_partition_parsed_rows", "batch_partition_parsed_rows", Kind::kInt32, false},
    {"batch_partition_time", "batch_partition_time", Kind::kFloat64, false},
    {"batch_partition_extracted_bytes", "batch_partition_extracted_bytes", Kind::kInt32, false},
    {"batch_partition_transformed_bytes", "batch_partition_transformed_bytes", Kind::kInt32, false},
};

constexpr Schema kPipeKeysSchema{kPipeKeys};
constexpr Schema kPipeValsSchema{kPipeVals};

}  // namespace

std::string PipelineSampler::Help() const { return "expose PIPELINES_BATCHES table"; }

std::string PipelineSampler::Name() const { return "pipeline_batches"; }

platform::Error PipelineSampler::Sample(const SampleRequest& request, LineSink& sink,
                                        platform::sql::Pool& db) const {
  static const MarkedStatement kBatches{&BatchIdMark(),
                                        kBatchesStatementPrefix,
                                        {"pipeline_batch", {&kPipeKeysSchema, &kPipeValsSchema}, 0, 1},
                                        kBatchIdField,
                                        "lastBatchId",
                                        "using batch_id ",
                                        "last"};
  return SampleAfterMark(kBatches, request.batch_id, sink, db);
}

}  // namespace tarnix::sampler
