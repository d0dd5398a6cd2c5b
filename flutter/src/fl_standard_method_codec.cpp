#include "flutter_linux/fl_standard_method_codec.h"

namespace {

constexpr guint8 kEnvelopeSuccess = 0;
constexpr guint8 kEnvelopeError = 1;

}  // namespace

struct _FlStandardMethodCodec {
  FlMethodCodec parent_instance;
  FlStandardMessageCodec* codec;
};

G_DEFINE_TYPE(FlStandardMethodCodec, fl_standard_method_codec, fl_method_codec_get_type())

static void fl_standard_method_codec_dispose(GObject* object) {
  g_clear_object(&FL_STANDARD_METHOD_CODEC(object)->codec);
  G_OBJECT_CLASS(fl_standard_method_codec_parent_class)->dispose(object);
}

static GBytes* finish(GByteArray* buffer) { return g_byte_array_free_to_bytes(buffer); }

static GBytes* encode_method_call(FlMethodCodec* codec, const gchar* name, FlValue* args,
                                  GError** error) {
  auto* self = FL_STANDARD_METHOD_CODEC(codec);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  g_autoptr(FlValue) name_value = fl_value_new_string(name);
  if (!fl_standard_message_codec_write_value(self->codec, buffer, name_value, error) ||
      !fl_standard_message_codec_write_value(self->codec, buffer, args, error))
    return nullptr;
  return finish(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

static gboolean decode_method_call(FlMethodCodec* codec, GBytes* message, gchar** name,
                                   FlValue** args, GError** error) {
  auto* self = FL_STANDARD_METHOD_CODEC(codec);
  size_t offset = 0;
  g_autoptr(FlValue) name_value =
      fl_standard_message_codec_read_value(self->codec, message, &offset, error);
  if (!name_value) return FALSE;
  if (fl_value_get_type(name_value) != FL_VALUE_TYPE_STRING) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Method name is not a string");
    return FALSE;
  }
  g_autoptr(FlValue) args_value = fl_standard_message_codec_read_value(self->codec, message, &offset, error);
  if (!args_value) return FALSE;
  if (offset != g_bytes_get_size(message)) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
                "Unused data after the method call");
    return FALSE;
  }
  *name = g_strdup(fl_value_get_string(name_value));
  *args = static_cast<FlValue*>(g_steal_pointer(&args_value));
  return TRUE;
}

static GBytes* encode_success_envelope(FlMethodCodec* codec, FlValue* result, GError** error) {
  auto* self = FL_STANDARD_METHOD_CODEC(codec);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  g_byte_array_append(buffer, &kEnvelopeSuccess, 1);
  if (!fl_standard_message_codec_write_value(self->codec, buffer, result, error)) return nullptr;
  return finish(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

static GBytes* encode_error_envelope(FlMethodCodec* codec, const gchar* code, const gchar* message,
                                     FlValue* details, GError** error) {
  auto* self = FL_STANDARD_METHOD_CODEC(codec);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  g_byte_array_append(buffer, &kEnvelopeError, 1);
  g_autoptr(FlValue) code_value = fl_value_new_string(code);
  g_autoptr(FlValue) message_value = message ? fl_value_new_string(message) : fl_value_new_null();
  if (!fl_standard_message_codec_write_value(self->codec, buffer, code_value, error) ||
      !fl_standard_message_codec_write_value(self->codec, buffer, message_value, error) ||
      !fl_standard_message_codec_write_value(self->codec, buffer, details, error))
    return nullptr;
  return finish(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

static FlMethodResponse* decode_response(FlMethodCodec* codec, GBytes* message, GError** error) {
  auto* self = FL_STANDARD_METHOD_CODEC(codec);
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(message, &size));
  size_t offset = 1;
  g_autoptr(FlMethodResponse) response = nullptr;
  if (data[0] == kEnvelopeSuccess) {
    g_autoptr(FlValue) result = fl_standard_message_codec_read_value(self->codec, message, &offset, error);
    if (!result) return nullptr;
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(result));
  } else if (data[0] == kEnvelopeError) {
    g_autoptr(FlValue) code = fl_standard_message_codec_read_value(self->codec, message, &offset, error);
    if (!code) return nullptr;
    g_autoptr(FlValue) text = fl_standard_message_codec_read_value(self->codec, message, &offset, error);
    if (!text) return nullptr;
    g_autoptr(FlValue) details = fl_standard_message_codec_read_value(self->codec, message, &offset, error);
    if (!details) return nullptr;
    bool text_ok = fl_value_get_type(text) == FL_VALUE_TYPE_STRING ||
                   fl_value_get_type(text) == FL_VALUE_TYPE_NULL;
    if (fl_value_get_type(code) != FL_VALUE_TYPE_STRING || !text_ok) {
      g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                  "Error envelope with a malformed code or message");
      return nullptr;
    }
    // Newer senders append a stack trace (a string or null); it is read and
    // dropped.
    if (offset < size) {
      g_autoptr(FlValue) trace = fl_standard_message_codec_read_value(self->codec, message, &offset, error);
      if (!trace) return nullptr;
    }
    const gchar* message_text =
        fl_value_get_type(text) == FL_VALUE_TYPE_STRING ? fl_value_get_string(text) : nullptr;
    FlValue* details_value = fl_value_get_type(details) == FL_VALUE_TYPE_NULL ? nullptr : details;
    response = FL_METHOD_RESPONSE(
        fl_method_error_response_new(fl_value_get_string(code), message_text, details_value));
  } else {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Unknown response envelope %u", data[0]);
    return nullptr;
  }
  if (offset != size) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
                "Unused data after the response");
    return nullptr;
  }
  return static_cast<FlMethodResponse*>(g_steal_pointer(&response));
}

static void fl_standard_method_codec_class_init(FlStandardMethodCodecClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_standard_method_codec_dispose;
  auto* codec_class = FL_METHOD_CODEC_CLASS(klass);
  codec_class->encode_method_call = encode_method_call;
  codec_class->decode_method_call = decode_method_call;
  codec_class->encode_success_envelope = encode_success_envelope;
  codec_class->encode_error_envelope = encode_error_envelope;
  codec_class->decode_response = decode_response;
}

static void fl_standard_method_codec_init(FlStandardMethodCodec* self) {
  self->codec = fl_standard_message_codec_new();
}

FlStandardMethodCodec* fl_standard_method_codec_new(void) {
  return FL_STANDARD_METHOD_CODEC(g_object_new(fl_standard_method_codec_get_type(), nullptr));
}
