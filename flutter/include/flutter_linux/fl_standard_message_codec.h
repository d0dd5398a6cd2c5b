// The standard binary message codec: one type byte per value, little-endian
// numbers, sizes in 1, 3 or 5 bytes, doubles aligned to 8 bytes from the start
// of the message.
#pragma once

#include "fl_message_codec.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlStandardMessageCodec, fl_standard_message_codec, FL,
                     STANDARD_MESSAGE_CODEC, FlMessageCodec)

FlStandardMessageCodec* fl_standard_message_codec_new(void);

// Low-level access for method codecs: append one value, or read one value
// starting at *offset (advanced past it).
gboolean fl_standard_message_codec_write_value(FlStandardMessageCodec* codec, GByteArray* buffer,
                                               FlValue* value, GError** error);
FlValue* fl_standard_message_codec_read_value(FlStandardMessageCodec* codec, GBytes* buffer,
                                              size_t* offset, GError** error);

G_END_DECLS
