/*
 * Parsing first finds where the leading value ends, parses that slice alone with exceptions off,
 * then checks that only white space follows, so malformed and trailing input get different errors.
 * The field readers work on the parsed value through find, which answers null for a non-object
 * just as for an absent member. They keep no state between calls and report a mismatch by
 * returning false.
 */
#include "apptraffic/base/strict_json.h"

#include <limits>

namespace velnor {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the first JSON value of `text` (after leading white space), found
// by bracket matching outside strings; the whole text when it never closes.
// Validity is left to the parser.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return i;
  char first = text[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        // Skipping the escaped character keeps the quote in \" from ending the string, so brackets
        // after it still don't count.
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        // Bracket kinds are not compared: [} also reaches depth 0 and is cut at 2, and the parser
        // then rejects that slice.
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') return i + 1;
    }
    return text.size();
  }
  // Scalars end at white space or at a structural character.
  while (i < text.size() && !isSpace(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

// Writes out only when the value fits Int: 70000 for a uint16_t exceeds 65535 and fails, as does
// -1. A number written as 1.0 is stored as floating point and fails too.
template <class Int>
bool readInteger(const Json& object, std::string_view key, Int& out) {
  const Json* v = json_field::find(object, key);
  if (!v || v->is_null()) return true;
  // Unsigned values also pass is_number_integer, so they are tested first; read as int64_t, a
  // large uint64_t would change its value.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(u);
    return true;
  }
  if (v->is_number_integer()) {
    auto s = v->get<int64_t>();
    if constexpr (std::numeric_limits<Int>::is_signed) {
      if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<Int>::max()))
        return false;
    } else {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<Int>::max()) return false;
    }
    out = static_cast<Int>(s);
    return true;
  }
  return false;
}

}  // namespace

Result<Json> parseStrict(std::string_view input) {
  if (input.empty() || input.size() > kMaxControlBody) return Error(std::string(kTextBadSize));
  size_t end = firstValueEnd(input);
  Json value = Json::parse(input.begin(), input.begin() + end, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error(std::string(kTextMalformed));
  // For {"a":1} x the value ends at 7: the space there passes, the x at 8 fails.
  for (size_t i = end; i < input.size(); ++i) {
    if (!isSpace(input[i])) return Error(std::string(kTextTrailing));
  }
  return value;
}

namespace json_field {

// The pointer refers into object, so it is valid only while object lives and keeps that member.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Readers accept a non-object as having no members, so this check is what refuses one. Missing
// keys pass.
bool onlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return false;
  for (const auto& [k, v] : object.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

bool read(const Json& object, std::string_view key, std::string& out) {
  const Json* v = find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read(const Json& object, std::string_view key, bool& out) {
  const Json* v = find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read(const Json& object, std::string_view key, int64_t& out) { return readInteger(object, key, out); }
bool read(const Json& object, std::string_view key, uint64_t& out) { return readInteger(object, key, out); }
bool read(const Json& object, std::string_view key, int& out) { return readInteger(object, key, out); }
bool read(const Json& object, std::string_view key, uint32_t& out) { return readInteger(object, key, out); }
bool read(const Json& object, std::string_view key, uint16_t& out) { return readInteger(object, key, out); }

}  // namespace json_field

}  // namespace velnor
