// The JSON message codec: messages are UTF-8 JSON text.
#pragma once

#include "fl_message_codec.h"

G_BEGIN_DECLS

#define FL_JSON_MESSAGE_CODEC_ERROR fl_json_message_codec_error_quark()

typedef enum {
  FL_JSON_MESSAGE_CODEC_ERROR_INVALID_UTF8,
  FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON,
  FL_JSON_MESSAGE_CODEC_ERROR_INVALID_OBJECT_KEY_TYPE,
  FL_JSON_MESSAGE_CODEC_ERROR_INVALID_NUMBER,
  FL_JSON_MESSAGE_CODEC_ERROR_TOO_DEEP,
} FlJsonMessageCodecError;

GQuark fl_json_message_codec_error_quark(void) G_GNUC_CONST;

G_DECLARE_FINAL_TYPE(FlJsonMessageCodec, fl_json_message_codec, FL, JSON_MESSAGE_CODEC,
                     FlMessageCodec)

FlJsonMessageCodec* fl_json_message_codec_new(void);

// Compact JSON text of `value`, or NULL with an error (non-string map keys,
// non-finite numbers, strings that are not UTF-8).
gchar* fl_json_message_codec_encode(FlJsonMessageCodec* codec, FlValue* value, GError** error);

// Decodes `text` up to its first zero byte.
FlValue* fl_json_message_codec_decode(FlJsonMessageCodec* codec, const gchar* text,
                                      GError** error);

G_END_DECLS
