// The standard method codec: a call is the method name followed by the
// arguments, a success envelope is byte 0 and the result, an error envelope is
// byte 1, the code, the message (or null) and the details, all encoded with
// the standard message codec.
#pragma once

#include "fl_method_codec.h"
#include "fl_standard_message_codec.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlStandardMethodCodec, fl_standard_method_codec, FL, STANDARD_METHOD_CODEC,
                     FlMethodCodec)

FlStandardMethodCodec* fl_standard_method_codec_new(void);

G_END_DECLS
