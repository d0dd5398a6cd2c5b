#include "flutter_linux/fl_method_codec.h"

G_DEFINE_ABSTRACT_TYPE(FlMethodCodec, fl_method_codec, G_TYPE_OBJECT)

static void fl_method_codec_class_init(FlMethodCodecClass*) {}
static void fl_method_codec_init(FlMethodCodec*) {}

GBytes* fl_method_codec_encode_method_call(FlMethodCodec* self, const gchar* name, FlValue* args,
                                           GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  return FL_METHOD_CODEC_GET_CLASS(self)->encode_method_call(self, name, args, error);
}

gboolean fl_method_codec_decode_method_call(FlMethodCodec* self, GBytes* message, gchar** name,
                                            FlValue** args, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), FALSE);
  g_return_val_if_fail(message != nullptr && name != nullptr && args != nullptr, FALSE);
  return FL_METHOD_CODEC_GET_CLASS(self)->decode_method_call(self, message, name, args, error);
}

GBytes* fl_method_codec_encode_success_envelope(FlMethodCodec* self, FlValue* result,
                                                GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  return FL_METHOD_CODEC_GET_CLASS(self)->encode_success_envelope(self, result, error);
}

GBytes* fl_method_codec_encode_error_envelope(FlMethodCodec* self, const gchar* code,
                                              const gchar* message, FlValue* details,
                                              GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(code != nullptr, nullptr);
  return FL_METHOD_CODEC_GET_CLASS(self)->encode_error_envelope(self, code, message, details, error);
}

GBytes* fl_method_codec_encode_response(FlMethodCodec* self, FlMethodResponse* response,
                                        GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(FL_IS_METHOD_RESPONSE(response), nullptr);
  if (FL_IS_METHOD_SUCCESS_RESPONSE(response))
    return fl_method_codec_encode_success_envelope(
        self, fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response)), error);
  if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    auto* e = FL_METHOD_ERROR_RESPONSE(response);
    return fl_method_codec_encode_error_envelope(self, fl_method_error_response_get_code(e),
                                                 fl_method_error_response_get_message(e),
                                                 fl_method_error_response_get_details(e), error);
  }
  return g_bytes_new(nullptr, 0);
}

FlMethodResponse* fl_method_codec_decode_response(FlMethodCodec* self, GBytes* message,
                                                  GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(message != nullptr, nullptr);
  if (g_bytes_get_size(message) == 0)
    return FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  return FL_METHOD_CODEC_GET_CLASS(self)->decode_response(self, message, error);
}
