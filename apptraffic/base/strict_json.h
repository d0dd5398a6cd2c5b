// Strict JSON reading shared by control requests and routing snapshots:
// exactly one value, unknown keys refused, trailing content told apart from
// malformed input.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apptraffic/base/control_wire.h"
#include "apptraffic/base/result.h"

namespace velnor {

using Json = nlohmann::json;

inline constexpr std::string_view kTextBadSize = "控制消息大小无效";
inline constexpr std::string_view kTextMalformed = "控制消息格式无效";
inline constexpr std::string_view kTextTrailing = "控制消息包含多余内容";

// Parses one JSON value: empty or oversized input, malformed JSON and
// anything but white space after the value each fail with their own text.
Result<Json> parseStrict(std::string_view input);

// Decodes `input` into a record type that provides
//   static bool fromJson(const Json&, T&)
// which refuses unknown keys and wrong types.
template <class T>
Result<T> decodeStrict(std::string_view input) {
  auto parsed = parseStrict(input);
  if (!parsed) return parsed.error();
  T record{};
  if (!T::fromJson(*parsed, record)) return Error(std::string(kTextMalformed));
  return record;
}

// Field readers for fromJson implementations. Absent members and null leave
// the target unchanged; a value of another type fails.
namespace json_field {

bool onlyKeys(const Json& object, std::initializer_list<std::string_view> keys);
bool read(const Json& object, std::string_view key, std::string& out);
bool read(const Json& object, std::string_view key, bool& out);
bool read(const Json& object, std::string_view key, int64_t& out);
bool read(const Json& object, std::string_view key, uint64_t& out);
bool read(const Json& object, std::string_view key, int& out);
bool read(const Json& object, std::string_view key, uint32_t& out);
bool read(const Json& object, std::string_view key, uint16_t& out);
// Finds a member; null when absent.
const Json* find(const Json& object, std::string_view key);

// A list of records, each decoded with T::fromJson.
template <class T>
bool readList(const Json& object, std::string_view key, std::vector<T>& out) {
  const Json* v = find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<T> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    T record{};
    if (!T::fromJson(item, record)) return false;
    list.push_back(std::move(record));
  }
  out = std::move(list);
  return true;
}

}  // namespace json_field

}  // namespace velnor
