#include "platform/sql/mapper.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace platform::sql {

Mapper::Mapper(std::vector<const json::Schema*> parts, const std::vector<std::string>& columns)
    : parts_(std::move(parts)) {
  targets_.reserve(columns.size());
  for (const std::string& column : columns) {
    bool found = false;
    for (uint32_t p = 0; p < parts_.size() && !found; ++p) {
      const auto& fields = parts_[p]->fields;
      for (uint32_t f = 0; f < fields.size(); ++f) {
        if (fields[f].column == column) {
          targets_.push_back(Target{p, f, fields[f].kind});
          found = true;
          break;
        }
      }
    }
    if (!found && unknown_.ok()) {
      unknown_ = platform::Error("missing destination name " + column + " in record");
    }
  }
}

namespace {

// Stores a successful read into `slot`, or hands back the read's error.
template <class T>
platform::Error Store(platform::Result<T> read, json::Value* slot) {
  if (!read.ok()) return read.error();
  *slot = std::move(read).value();
  return {};
}

}  // namespace

platform::Error Mapper::Scan(const Rows& rows, std::span<json::Values> record) const {
  // Checked before any column is read, so a record with an unknown column is
  // left as it was.
  if (!unknown_.ok()) return unknown_;
  if (record.size() != parts_.size()) {
    return platform::Error("record has " + std::to_string(record.size()) + " parts, the mapper " +
                           std::to_string(parts_.size()));
  }
  for (size_t i = 0; i < targets_.size(); ++i) {
    const Target& t = targets_[i];
    json::Values& values = record[t.part];
    if (t.field >= values.size()) {
      return platform::Error("record part " + std::to_string(t.part) + " has too few values");
    }
    json::Value* slot = &values[t.field];
    platform::Error err;
    switch (t.kind) {
      case json::Kind::kText: {
        // Copied into the field's own string, so a reused record keeps its
        // capacity instead of allocating anew for every row.
        std::optional<std::string_view> raw = rows.Raw(i);
        if (!raw) {
          err = rows.ReadText(i).error();  // the reader's NULL error
        } else if (auto* text = std::get_if<std::string>(slot)) {
          text->assign(raw->data(), raw->size());
        } else {
          *slot = std::string(*raw);
        }
        break;
      }
      case json::Kind::kInt32: err = Store(rows.ReadInt32(i), slot); break;
      case json::Kind::kInt64: err = Store(rows.ReadInt64(i), slot); break;
      case json::Kind::kUint64: err = Store(rows.ReadUint64(i), slot); break;
      case json::Kind::kFloat64: err = Store(rows.ReadDouble(i), slot); break;
      case json::Kind::kList:
        err = platform::Error("column " + rows.Columns()[i] + " cannot be read into a list field");
        break;
    }
    if (!err.ok()) return err;
  }
  return {};
}

}  // namespace platform::sql
