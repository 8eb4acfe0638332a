// The common way from one statement to sample lines, used by every sampler
// whose rows map one-to-one onto lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/record.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/sampler/line_writer.h"

namespace tarnix::sampler {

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
  // Each row that was read into its record, before it is encoded and written.
  std::function<void(const std::vector<platform::json::Values>& record)> on_read;
  // Once the result has no more rows (its end or its error), before the end
  // is checked; not called when the sink's failure stopped the read.
  std::function<void()> after_rows;
};

// Sends `statement` and writes each row's line to `sink` as the row arrives:
// the call holds one row and its line whatever the row count, and a sink that
// blocks (a slow reader) holds back the read from the node. A row that cannot
// be read or encoded is logged at warning and skipped, the others go on.
//
// Returns the failed query; the error that ended the result, after the lines
// of the rows before it were written (they stay: the caller adds the error);
// or the sink's first failure, at which reading stops at once. Ok means the
// whole result was read and every line written, the only case in which a
// caller may count the rows as delivered. The result is closed on every path.
platform::Error SampleRows(LineSink& sink, platform::sql::Pool& db, const std::string& statement,
                           const RowShape& shape, const RowHooks& hooks = {});

}  // namespace tarnix::sampler
