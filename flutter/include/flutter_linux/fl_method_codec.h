// Encoders and decoders of method calls and their response envelopes.
#pragma once

#include <glib-object.h>

#include "fl_method_response.h"
#include "fl_value.h"

G_BEGIN_DECLS

G_DECLARE_DERIVABLE_TYPE(FlMethodCodec, fl_method_codec, FL, METHOD_CODEC, GObject)

struct _FlMethodCodecClass {
  GObjectClass parent_class;

  GBytes* (*encode_method_call)(FlMethodCodec* codec, const gchar* name, FlValue* args,
                                GError** error);
  gboolean (*decode_method_call)(FlMethodCodec* codec, GBytes* message, gchar** name,
                                 FlValue** args, GError** error);
  GBytes* (*encode_success_envelope)(FlMethodCodec* codec, FlValue* result, GError** error);
  GBytes* (*encode_error_envelope)(FlMethodCodec* codec, const gchar* code, const gchar* message,
                                   FlValue* details, GError** error);
  // An empty message decodes to "not implemented".
  FlMethodResponse* (*decode_response)(FlMethodCodec* codec, GBytes* message, GError** error);
};

GBytes* fl_method_codec_encode_method_call(FlMethodCodec* codec, const gchar* name, FlValue* args,
                                           GError** error);
gboolean fl_method_codec_decode_method_call(FlMethodCodec* codec, GBytes* message, gchar** name,
                                            FlValue** args, GError** error);
GBytes* fl_method_codec_encode_success_envelope(FlMethodCodec* codec, FlValue* result,
                                                GError** error);
GBytes* fl_method_codec_encode_error_envelope(FlMethodCodec* codec, const gchar* code,
                                              const gchar* message, FlValue* details,
                                              GError** error);
// Encodes any response; "not implemented" is the empty message.
GBytes* fl_method_codec_encode_response(FlMethodCodec* codec, FlMethodResponse* response,
                                        GError** error);
FlMethodResponse* fl_method_codec_decode_response(FlMethodCodec* codec, GBytes* message,
                                                  GError** error);

G_END_DECLS
