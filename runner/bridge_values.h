// The values the app-traffic bridge reads from the UI and the helper and the
// shapes it answers with. Pure helpers on FlValue; either thread.
#pragma once

#include <flutter_linux/flutter_linux.h>

#include <cstdint>
#include <memory>
#include <string>

#include "runner/applications.h"
#include "runner/outcome.h"

namespace app_traffic {

struct ValueUnref {
  void operator()(FlValue* value) const { fl_value_unref(value); }
};
// One owned reference to a value.
using Value = std::unique_ptr<FlValue, ValueUnref>;

// Overwrites a string's bytes with zeros, then empties it. Every copy of
// snapshot text (it carries proxy credentials) goes through here.
void Wipe(std::string& text);

bool IsMap(FlValue* value);
// The string member `key` of a map, or "".
std::string Text(FlValue* value, const char* key);
// The boolean member `key`, or false.
bool Boolean(FlValue* value, const char* key);
// The member `key` when it is an integer.
bool Integer(FlValue* value, const char* key, std::int64_t& out);
// The member "active" as the helper's answer states it: a boolean, else false.
inline bool ActiveOf(FlValue* value) { return Boolean(value, "active"); }

void SetString(FlValue* map, const char* key, const std::string& text);
void SetBool(FlValue* map, const char* key, bool flag);
void SetInt(FlValue* map, const char* key, std::int64_t number);

// The argument `key`: a string argument itself, or the non-empty string
// member `key` of a map; else "应用分流参数不完整".
Outcome<std::string> Argument(FlValue* arguments, const char* key);
// JSON text to a map value; "应用分流消息过大" / "应用分流消息格式无效".
Outcome<Value> Decode(const std::string& text);
// A value to JSON text; "应用分流参数无法编码".
Outcome<std::string> Encode(FlValue* value);

// Whether this client can launch the helper at all.
bool Supported();
// The status shapes answered without the helper.
Value Inactive();
Value Stale(bool with_error);
// An application record as the UI receives it.
Value ApplicationValue(const ApplicationRecord& record);

}  // namespace app_traffic
