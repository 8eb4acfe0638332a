#include "platform/json/record.h"

#include <charconv>
#include <type_traits>

#include "platform/json/writer.h"

namespace platform::json {
namespace {

// Each Kind names the Value alternative of the same index.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kText), Value>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kInt32), Value>, int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kInt64), Value>, int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kUint64), Value>, uint64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kFloat64), Value>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kList), Value>, List>);

template <class T>
void AppendInteger(std::string* out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

bool IsEmpty(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x.empty();
        } else if constexpr (std::is_same_v<T, List>) {
          return x.records.empty();
        } else {
          return x == 0;
        }
      },
      v);
}

platform::Error Encode(const Schema& schema, const Values& values, std::string* out);

platform::Error EncodeValue(const Field& field, const Value& value, std::string* out) {
  switch (field.kind) {
    case Kind::kText:
      AppendQuoted(out, std::get<std::string>(value));
      return {};
    case Kind::kInt32:
      AppendInteger(out, std::get<int32_t>(value));
      return {};
    case Kind::kInt64:
      AppendInteger(out, std::get<int64_t>(value));
      return {};
    case Kind::kUint64:
      AppendInteger(out, std::get<uint64_t>(value));
      return {};
    case Kind::kFloat64:
      return AppendDouble(out, std::get<double>(value));
    case Kind::kList: {
      const List& list = std::get<List>(value);
      if (list.records.empty()) {
        out->append("null");
        return {};
      }
      if (field.element == nullptr) {
        return platform::Error("json: field " + std::string(field.key) + ": list has no element schema");
      }
      out->push_back('[');
      for (size_t i = 0; i < list.records.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (platform::Error err = Encode(*field.element, list.records[i], out); !err.ok()) return err;
      }
      out->push_back(']');
      return {};
    }
  }
  return platform::Error("json: field " + std::string(field.key) + ": unknown kind");
}

platform::Error Encode(const Schema& schema, const Values& values, std::string* out) {
  if (values.size() != schema.fields.size()) {
    return platform::Error("json: record has " + std::to_string(values.size()) + " values for " +
                           std::to_string(schema.fields.size()) + " fields");
  }
  out->push_back('{');
  bool first = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const Field& field = schema.fields[i];
    if (values[i].index() != static_cast<size_t>(field.kind)) {
      return platform::Error("json: field " + std::string(field.key) + ": value does not match its kind");
    }
    if (field.omit_empty && IsEmpty(values[i])) continue;
    if (!first) out->push_back(',');
    first = false;
    AppendQuoted(out, field.key);
    out->push_back(':');
    if (platform::Error err = EncodeValue(field, values[i], out); !err.ok()) return err;
  }
  out->push_back('}');
  return {};
}

}  // namespace

Values NewValues(const Schema& schema) {
  Values values;
  values.reserve(schema.fields.size());
  for (const Field& field : schema.fields) {
    switch (field.kind) {
      case Kind::kText: values.emplace_back(std::string()); break;
      case Kind::kInt32: values.emplace_back(int32_t{0}); break;
      case Kind::kInt64: values.emplace_back(int64_t{0}); break;
      case Kind::kUint64: values.emplace_back(uint64_t{0}); break;
      case Kind::kFloat64: values.emplace_back(0.0); break;
      case Kind::kList: values.emplace_back(List{}); break;
    }
  }
  return values;
}

platform::Error EncodeObject(const Schema& schema, const Values& values, std::string* out) {
  size_t before = out->size();
  platform::Error err = Encode(schema, values, out);
  if (!err.ok()) out->resize(before);
  return err;
}

}  // namespace platform::json
