/*
 * Converts between Flutter values, JSON text and plain C++ values, and builds the fixed status
 * shapes. The member readers accept a null, non-map or wrongly typed value and fall back to an
 * empty or false result, so callers can use them on an answer whose members they have not checked.
 * Decode lets only a map through, which is why its callers can set members on the result straight
 * away. Stale starts from Inactive and overwrites the members that differ. Nothing here keeps
 * state between calls.
 */
#include "runner/bridge_values.h"

#include <unistd.h>

#include "apptraffic/base/control_wire.h"
#include "runner/privileged.h"

namespace app_traffic {

void Wipe(std::string& text) {
  // The overwrite comes before clear(), which sets the size to zero and would leave nothing to
  // erase. A plain memset could be optimised away here.
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

bool IsMap(FlValue* value) { return value != nullptr && fl_value_get_type(value) == FL_VALUE_TYPE_MAP; }

std::string Text(FlValue* value, const char* key) {
  if (!IsMap(value)) return {};
  FlValue* member = fl_value_lookup_string(value, key);
  if (member == nullptr || fl_value_get_type(member) != FL_VALUE_TYPE_STRING) return {};
  return fl_value_get_string(member);
}

bool Boolean(FlValue* value, const char* key) {
  if (!IsMap(value)) return false;
  FlValue* member = fl_value_lookup_string(value, key);
  return member != nullptr && fl_value_get_type(member) == FL_VALUE_TYPE_BOOL && fl_value_get_bool(member);
}

bool Integer(FlValue* value, const char* key, std::int64_t& out) {
  if (!IsMap(value)) return false;
  FlValue* member = fl_value_lookup_string(value, key);
  // A float such as 3.0 is refused and not rounded. On false, out keeps the value it had.
  if (member == nullptr || fl_value_get_type(member) != FL_VALUE_TYPE_INT) return false;
  out = fl_value_get_int(member);
  return true;
}

void SetString(FlValue* map, const char* key, const std::string& text) {
  fl_value_set_string_take(map, key, fl_value_new_string(text.c_str()));
}

void SetBool(FlValue* map, const char* key, bool flag) { fl_value_set_string_take(map, key, fl_value_new_bool(flag)); }

void SetInt(FlValue* map, const char* key, std::int64_t number) {
  fl_value_set_string_take(map, key, fl_value_new_int(number));
}

Outcome<std::string> Argument(FlValue* arguments, const char* key) {
  if (arguments == nullptr || fl_value_get_type(arguments) == FL_VALUE_TYPE_NULL) return Failed("应用分流参数不完整");
  // A bare string is accepted even when empty; only the map form has to be non-empty.
  if (fl_value_get_type(arguments) == FL_VALUE_TYPE_STRING) return std::string(fl_value_get_string(arguments));
  std::string text = Text(arguments, key);
  if (text.empty()) return Failed("应用分流参数不完整");
  return text;
}

Outcome<Value> Decode(const std::string& text) {
  // The size is checked before parsing, so oversized text costs no parse.
  if (text.size() > velnor::kMaxControlBody) return Failed("应用分流消息过大");
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  Value value(fl_json_message_codec_decode(codec, text.c_str(), nullptr));
  // Malformed JSON decodes to null, which IsMap rejects as well, so one check covers both a parse
  // error and a list or scalar at the top.
  if (!IsMap(value.get())) return Failed("应用分流消息格式无效");
  return value;
}

Outcome<std::string> Encode(FlValue* value) {
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  gchar* encoded = fl_json_message_codec_encode(codec, value, nullptr);
  if (encoded == nullptr) return Failed("应用分流参数无法编码");
  std::string text(encoded);
  // The text may hold a snapshot with credentials.
  ::explicit_bzero(encoded, text.size());
  g_free(encoded);
  return text;
}

bool Supported() {
  if (::getuid() == 0) return false;
  if (PkexecPath().empty()) return false;
  const std::string helper = HelperPath();
  return !helper.empty() && ::access(helper.c_str(), X_OK) == 0;
}

Value Inactive() {
  Value shape(fl_value_new_map());
  SetBool(shape.get(), "supported", Supported());
  SetBool(shape.get(), "ready", false);
  SetBool(shape.get(), "active", false);
  SetBool(shape.get(), "capture_released", true);
  SetBool(shape.get(), "paused", false);
  SetString(shape.get(), "revision", "");
  return shape;
}

Value Stale(bool with_error) {
  Value shape = Inactive();
  // Setting a key that exists replaces its value. With active true and capture_released false,
  // Worker::Run reads this shape as capture not released.
  SetBool(shape.get(), "active", true);
  SetBool(shape.get(), "capture_released", false);
  SetBool(shape.get(), "paused", true);
  SetString(shape.get(), "system_protection_state", "failed");
  SetString(shape.get(), "system_protection_reason", "component_lost");
  if (with_error) SetString(shape.get(), "error", "检测到应用分流残留，需要管理员授权后恢复或停止");
  return shape;
}

Value ApplicationValue(const ApplicationRecord& record) {
  Value value(fl_value_new_map());
  SetString(value.get(), "platform", "linux");
  SetString(value.get(), "path", record.path);
  SetString(value.get(), "name", record.name);
  // Optional members are left out when they have nothing to say, not sent empty.
  if (record.directory) SetString(value.get(), "match_kind", "directory");
  if (!record.icon.empty()) SetString(value.get(), "icon", record.icon);
  if (!record.bundleId.empty()) SetString(value.get(), "bundle_id", record.bundleId);
  return value;
}

}  // namespace app_traffic
