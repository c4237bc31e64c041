#pragma once
// The one JSON convention of the program, shared by every record that crosses the wire:
//  - reading: exactly one value with white space around it; keys match a field by exact name first,
//    then regardless of letter case; unknown keys are ignored; null leaves a field alone; a value of
//    the wrong type fails the whole decode with an error naming the JSON type and the field;
//  - writing: compact, fields in declaration order, map keys sorted, "<", ">", "&", U+2028 and
//    U+2029 escaped, invalid UTF-8 written as U+FFFD.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::json {

using Value = nlohmann::ordered_json;

// Parses exactly one JSON document (nesting bounded so hostile input cannot exhaust the stack).
Result<Value> parseDocument(std::string_view text);

// Name of a JSON value's type as error texts show it: "string", "number", "bool", "array", "object".
std::string typeName(const Value& v);

// Reads the fields of one JSON object into a record named `recordName` (used in error texts).
class ObjectReader {
 public:
  ObjectReader(const Value& object, std::string recordName);

  // Each reader leaves `out` untouched when the key is absent or null.
  Error readString(std::string_view field, std::string& out) const;
  Error readBool(std::string_view field, bool& out) const;
  Error readInt64(std::string_view field, int64_t& out) const;
  // For nested records and lists: calls `read` with the value when present and not null.
  Error readValue(std::string_view field, const std::function<Error(const Value&)>& read) const;

  // The value for a field (exact name, then case-insensitive), or nullptr.
  const Value* find(std::string_view field) const;
  Error typeError(std::string_view field, const Value& v, std::string_view goType) const;

 private:
  const Value& object_;
  std::string recordName_;
};

// Error for a whole document of the wrong type (e.g. an array where a record object is expected).
Error valueTypeError(const Value& v, std::string_view recordName);

// Reads a JSON array into `out`, each element with `readElement`; null keeps `out` as it is.
template <typename T>
Error readList(const Value& v, std::string_view what, std::optional<std::vector<T>>& out,
               const std::function<Error(const Value&, T&)>& readElement) {
  if (v.is_null()) return {};
  if (!v.is_array()) return errorf("json: cannot unmarshal {} into {} of type list", typeName(v), what);
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    if (Error e = readElement(element, item)) return e;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Compact writer; the caller emits fields in declaration order.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& integer(int64_t value);
  Writer& null();
  Writer& raw(std::string_view json);  // an already encoded value
  const std::string& str() const { return out_; }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Go-compatible string literal, quotes included.
std::string quote(std::string_view text);

}  // namespace common::json
