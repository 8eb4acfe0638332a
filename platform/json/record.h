// Records: rows of named, typed fields, described once by a static Schema and
// encoded as one compact JSON object each.
//
// A Schema is a table that its owner defines once, for example:
//
//   constexpr Field kNodeFields[] = {
//       // column        JSON key   kind           omit when empty
//       {"ID",           "id",      Kind::kInt64,  false},
//       {"HOST",         "host",    Kind::kText,   false},
//       {"UPTIME",       "uptime",  Kind::kUint64, true},
//   };
//   constexpr Schema kNode{kNodeFields};
//
// A record's Values hold one Value per field, in the schema's order, each of
// the alternative that the field's kind names (see Kind). NewValues makes
// such a vector with every value zero or empty; a row-to-record mapper fills
// it by matching result columns to Field::column. Schemas are constant and
// the functions pure, so any number of threads may encode at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {

// The type of a field, and the Value alternative that holds it.
enum class Kind {
  kText,     // std::string, written as a JSON string
  kInt32,    // int32_t
  kInt64,    // int64_t
  kUint64,   // uint64_t
  kFloat64,  // double; NaN and the infinities fail the encoding
  kList,     // List, written as an array of objects of Field::element
};

struct Schema;

struct Field {
  std::string_view column;  // result column that fills this field (exact, case included)
  std::string_view key;     // JSON member name
  Kind kind;
  bool omit_empty;                   // leave out when "" or zero (or an empty list)
  const Schema* element = nullptr;   // kList only: the schema of each element
};

struct Schema {
  std::span<const Field> fields;
};

struct List;
using Value = std::variant<std::string, int32_t, int64_t, uint64_t, double, List>;
using Values = std::vector<Value>;

// The records of a list field. A list to which nothing was added is written
// as null, not as [].
struct List {
  std::vector<Values> records;
};

// One Value per field of `schema`, each the zero of its kind.
Values NewValues(const Schema& schema);

// Appends `values` to `*out` as one JSON object: the fields in schema order
// under their keys, those marked omit_empty left out when "" or zero. All
// left out gives "{}". Fails, appending nothing, when a double is NaN or
// infinite, or when the values do not match the schema (count or kind).
platform::Error EncodeObject(const Schema& schema, const Values& values, std::string* out);

}  // namespace platform::json
