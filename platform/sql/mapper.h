// Mapper: reads result rows into records described by json::Schema tables.
//
// A record is made of one or more parts (for example a keys part followed by
// a values part); the fields of every part count as fields of the record.
// Each result column fills the field whose Field::column equals the column's
// name exactly, letter case included. A row fails when a column has no such
// field, or when a value does not convert to its field's kind: NULL into any
// field, text that is not a number into a number field, a fraction into an
// integer field, a negative number into an unsigned field, or a number
// outside the field's range. Fields that no column names keep their values.
//
// Only the schema types are used, so the mapper needs nothing of the JSON
// encoder at link time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/record.h"
#include "platform/sql/pool.h"

namespace platform::sql {

class Mapper {
 public:
  // Matches `columns` (a result's column names, Rows::Columns()) against the
  // fields of `parts`, in part order. The schemas must outlive the Mapper.
  // An unknown column is not reported here but by every Scan.
  Mapper(std::vector<const json::Schema*> parts, const std::vector<std::string>& columns);

  // Reads the current row of `rows` into `record`, which holds one Values per
  // part, each with one value per field of its schema (json::NewValues).
  // Columns are read in result order; on failure the fields read before the
  // failing column keep what was read, so pass a fresh record per row.
  platform::Error Scan(const Rows& rows, std::span<json::Values> record) const;

  // A one-part record.
  platform::Error Scan(const Rows& rows, json::Values* record) const {
    return Scan(rows, std::span<json::Values>(record, 1));
  }

 private:
  struct Target {
    uint32_t part;
    uint32_t field;
    json::Kind kind;
  };

  std::vector<const json::Schema*> parts_;
  std::vector<Target> targets_;  // one per result column
  platform::Error unknown_;      // the first column that names no field
};

}  // namespace platform::sql
