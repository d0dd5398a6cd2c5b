#include "flutter_linux/fl_json_message_codec.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

G_DEFINE_QUARK(fl_json_message_codec_error_quark, fl_json_message_codec_error)

namespace {

constexpr int kMaxDepth = 256;

bool toJson(FlValue* value, Json& out, int depth, GError** error) {
  if (depth > kMaxDepth) {
    g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_TOO_DEEP,
                "Value nested too deeply");
    return false;
  }
  switch (fl_value_get_type(value)) {
    case FL_VALUE_TYPE_NULL: out = nullptr; return true;
    case FL_VALUE_TYPE_BOOL: out = fl_value_get_bool(value); return true;
    case FL_VALUE_TYPE_INT: out = fl_value_get_int(value); return true;
    case FL_VALUE_TYPE_FLOAT: {
      double d = fl_value_get_float(value);
      if (!std::isfinite(d)) {
        g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_NUMBER,
                    "JSON has no representation for %f", d);
        return false;
      }
      out = d;
      return true;
    }
    case FL_VALUE_TYPE_STRING: {
      const gchar* text = fl_value_get_string(value);
      size_t length = fl_value_get_length(value);
      if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
        g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_UTF8,
                    "String is not valid UTF-8");
        return false;
      }
      out = std::string(text, length);
      return true;
    }
    case FL_VALUE_TYPE_LIST: {
      out = Json::array();
      for (size_t n = 0; n < fl_value_get_length(value); ++n) {
        Json item;
        if (!toJson(fl_value_get_list_value(value, n), item, depth + 1, error)) return false;
        out.push_back(std::move(item));
      }
      return true;
    }
    case FL_VALUE_TYPE_MAP: {
      out = Json::object();
      for (size_t n = 0; n < fl_value_get_length(value); ++n) {
        FlValue* key = fl_value_get_map_key(value, n);
        if (fl_value_get_type(key) != FL_VALUE_TYPE_STRING) {
          g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR,
                      FL_JSON_MESSAGE_CODEC_ERROR_INVALID_OBJECT_KEY_TYPE,
                      "JSON object keys must be strings");
          return false;
        }
        Json item;
        if (!toJson(key, item, depth + 1, error)) return false;
        std::string name = item.get<std::string>();
        if (!toJson(fl_value_get_map_value(value, n), item, depth + 1, error)) return false;
        out[name] = std::move(item);
      }
      return true;
    }
  }
  return false;
}

FlValue* fromJson(const Json& json, int depth, GError** error) {
  if (depth > kMaxDepth) {
    g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_TOO_DEEP,
                "JSON nested too deeply");
    return nullptr;
  }
  switch (json.type()) {
    case Json::value_t::null: return fl_value_new_null();
    case Json::value_t::boolean: return fl_value_new_bool(json.get<bool>());
    case Json::value_t::number_integer: return fl_value_new_int(json.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = json.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fl_value_new_int(static_cast<int64_t>(u));
      return fl_value_new_float(static_cast<double>(u));
    }
    case Json::value_t::number_float: return fl_value_new_float(json.get<double>());
    case Json::value_t::string: {
      const auto& s = json.get_ref<const std::string&>();
      return fl_value_new_string_sized(s.data(), s.size());
    }
    case Json::value_t::array: {
      g_autoptr(FlValue) list = fl_value_new_list();
      for (const auto& item : json) {
        FlValue* v = fromJson(item, depth + 1, error);
        if (!v) return nullptr;
        fl_value_append_take(list, v);
      }
      return static_cast<FlValue*>(g_steal_pointer(&list));
    }
    case Json::value_t::object: {
      g_autoptr(FlValue) map = fl_value_new_map();
      for (const auto& [key, item] : json.items()) {
        FlValue* v = fromJson(item, depth + 1, error);
        if (!v) return nullptr;
        fl_value_set_take(map, fl_value_new_string_sized(key.data(), key.size()), v);
      }
      return static_cast<FlValue*>(g_steal_pointer(&map));
    }
    default:
      g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON,
                  "Unsupported JSON value");
      return nullptr;
  }
}

gchar* encode(FlValue* value, GError** error) {
  Json json;
  if (!toJson(value, json, 0, error)) return nullptr;
  try {
    return g_strdup(json.dump().c_str());
  } catch (const std::exception& e) {
    g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON, "%s",
                e.what());
    return nullptr;
  }
}

FlValue* decode(const char* text, size_t length, GError** error) {
  if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
    g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_UTF8,
                "Message is not valid UTF-8");
    return nullptr;
  }
  Json json = Json::parse(text, text + length, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    g_set_error(error, FL_JSON_MESSAGE_CODEC_ERROR, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON,
                "Message is not valid JSON");
    return nullptr;
  }
  return fromJson(json, 0, error);
}

}  // namespace

struct _FlJsonMessageCodec {
  FlMessageCodec parent_instance;
};

G_DEFINE_TYPE(FlJsonMessageCodec, fl_json_message_codec, fl_message_codec_get_type())

static GBytes* fl_json_message_codec_encode_message(FlMessageCodec*, FlValue* message,
                                                    GError** error) {
  gchar* text = encode(message, error);
  if (!text) return nullptr;
  return g_bytes_new_take(text, strlen(text));
}

static FlValue* fl_json_message_codec_decode_message(FlMessageCodec*, GBytes* message,
                                                     GError** error) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  return decode(data ? data : "", size, error);
}

static void fl_json_message_codec_class_init(FlJsonMessageCodecClass* klass) {
  FL_MESSAGE_CODEC_CLASS(klass)->encode_message = fl_json_message_codec_encode_message;
  FL_MESSAGE_CODEC_CLASS(klass)->decode_message = fl_json_message_codec_decode_message;
}

static void fl_json_message_codec_init(FlJsonMessageCodec*) {}

FlJsonMessageCodec* fl_json_message_codec_new(void) {
  return FL_JSON_MESSAGE_CODEC(g_object_new(fl_json_message_codec_get_type(), nullptr));
}

gchar* fl_json_message_codec_encode(FlJsonMessageCodec* codec, FlValue* value, GError** error) {
  g_return_val_if_fail(FL_IS_JSON_MESSAGE_CODEC(codec), nullptr);
  g_autoptr(FlValue) null_value = nullptr;
  if (value == nullptr) value = null_value = fl_value_new_null();
  return encode(value, error);
}

FlValue* fl_json_message_codec_decode(FlJsonMessageCodec* codec, const gchar* text,
                                      GError** error) {
  g_return_val_if_fail(FL_IS_JSON_MESSAGE_CODEC(codec), nullptr);
  g_return_val_if_fail(text != nullptr, nullptr);
  return decode(text, strlen(text), error);
}
