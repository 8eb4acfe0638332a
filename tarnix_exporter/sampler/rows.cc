/*
 * Turns the rows of one statement into sample lines: each row is scanned into a record, shown to
 * the on_read hook, encoded and written before the next is fetched. Bad rows are skipped, while a
 * sink failure ends the loop.
 */
#include "tarnix_exporter/sampler/rows.h"

#include "platform/log/log.h"
#include "platform/sql/mapper.h"

namespace tarnix::sampler {

platform::Error SampleRows(LineSink& sink, platform::sql::Pool& db, const std::string& statement,
                           const RowShape& shape, const RowHooks& hooks) {
  auto rows = db.Query(statement);
  if (!rows.ok()) return rows.error();

  const platform::sql::Mapper mapper(shape.parts, rows->Columns());
  std::vector<platform::json::Values> fresh;
  fresh.reserve(shape.parts.size());
  for (const auto* part : shape.parts) fresh.push_back(platform::json::NewValues(*part));
  std::vector<platform::json::Values> record = fresh;

  // One record and one line's texts for the whole result, their capacity
  // kept from row to row.
  std::string keys;
  std::string values;
  while (rows->Next()) {
    // Resetting to the blank record keeps values of the previous row out of this one.
    record = fresh;
    if (platform::Error err = mapper.Scan(*rows, record); !err.ok()) {
      LOG_WARN(err.message());
      continue;
    }
    // Runs after a good scan and before encoding, so a progress mark counts a row that fails to
    // encode but not one that could not be read.
    if (hooks.on_read) hooks.on_read(record);

    keys.clear();
    values.clear();
    platform::Error err =
        platform::json::EncodeObject(*shape.parts[shape.keys_part], record[shape.keys_part], &keys);
    if (err.ok()) {
      if (shape.values_part < 0) {
        values = "{}";
      } else {
        err = platform::json::EncodeObject(*shape.parts[shape.values_part], record[shape.values_part],
                                           &values);
      }
    }
    if (!err.ok()) {
      LOG_WARN(err.message());
      continue;
    }
    if (err = sink.WriteLine(shape.blob_type, keys, values); !err.ok()) {
      // The reader has gone: whatever the node still has for it is waste.
      rows->Close();
      return err;
    }
  }
  // Runs even when the result was cut, so a hook must not take it as success.
  if (hooks.after_rows) hooks.after_rows();

  platform::Error ended = rows->Err();
  rows->Close();
  return ended;
}

}  // namespace tarnix::sampler
