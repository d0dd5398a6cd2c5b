#include "flutter_linux/fl_standard_message_codec.h"

#include <cstring>

namespace {

enum : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kList = 12,
  kMap = 13,
};

// Nesting beyond this is refused instead of recursing without bound on what
// the other side sent.
constexpr int kMaxDepth = 256;

void writeByte(GByteArray* buffer, uint8_t byte) { g_byte_array_append(buffer, &byte, 1); }

template <typename T>
void writeLittleEndian(GByteArray* buffer, T value) {
  uint8_t bytes[sizeof(T)];
  auto raw = static_cast<uint64_t>(value);
  for (size_t n = 0; n < sizeof(T); ++n) bytes[n] = static_cast<uint8_t>(raw >> (8 * n));
  g_byte_array_append(buffer, bytes, sizeof(T));
}

void writeSize(GByteArray* buffer, size_t size) {
  if (size < 254) {
    writeByte(buffer, static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    writeByte(buffer, 254);
    writeLittleEndian<uint16_t>(buffer, static_cast<uint16_t>(size));
  } else {
    writeByte(buffer, 255);
    writeLittleEndian<uint32_t>(buffer, static_cast<uint32_t>(size));
  }
}

void writeAlignment(GByteArray* buffer, size_t alignment) {
  while (buffer->len % alignment != 0) writeByte(buffer, 0);
}

gboolean writeValue(GByteArray* buffer, FlValue* value, int depth, GError** error) {
  if (depth > kMaxDepth) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED, "Value nested too deeply");
    return FALSE;
  }
  if (value == nullptr) {
    writeByte(buffer, kNull);
    return TRUE;
  }
  switch (fl_value_get_type(value)) {
    case FL_VALUE_TYPE_NULL:
      writeByte(buffer, kNull);
      return TRUE;
    case FL_VALUE_TYPE_BOOL:
      writeByte(buffer, fl_value_get_bool(value) ? kTrue : kFalse);
      return TRUE;
    case FL_VALUE_TYPE_INT: {
      int64_t i = fl_value_get_int(value);
      if (i >= INT32_MIN && i <= INT32_MAX) {
        writeByte(buffer, kInt32);
        writeLittleEndian<uint32_t>(buffer, static_cast<uint32_t>(static_cast<int32_t>(i)));
      } else {
        writeByte(buffer, kInt64);
        writeLittleEndian<uint64_t>(buffer, static_cast<uint64_t>(i));
      }
      return TRUE;
    }
    case FL_VALUE_TYPE_FLOAT: {
      writeByte(buffer, kFloat64);
      writeAlignment(buffer, 8);
      double d = fl_value_get_float(value);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      writeLittleEndian<uint64_t>(buffer, bits);
      return TRUE;
    }
    case FL_VALUE_TYPE_STRING: {
      writeByte(buffer, kString);
      size_t length = fl_value_get_length(value);
      writeSize(buffer, length);
      g_byte_array_append(buffer, reinterpret_cast<const guint8*>(fl_value_get_string(value)),
                          static_cast<guint>(length));
      return TRUE;
    }
    case FL_VALUE_TYPE_LIST: {
      writeByte(buffer, kList);
      size_t length = fl_value_get_length(value);
      writeSize(buffer, length);
      for (size_t n = 0; n < length; ++n)
        if (!writeValue(buffer, fl_value_get_list_value(value, n), depth + 1, error)) return FALSE;
      return TRUE;
    }
    case FL_VALUE_TYPE_MAP: {
      writeByte(buffer, kMap);
      size_t length = fl_value_get_length(value);
      writeSize(buffer, length);
      for (size_t n = 0; n < length; ++n) {
        if (!writeValue(buffer, fl_value_get_map_key(value, n), depth + 1, error) ||
            !writeValue(buffer, fl_value_get_map_value(value, n), depth + 1, error))
          return FALSE;
      }
      return TRUE;
    }
  }
  g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
              "Unsupported value type");
  return FALSE;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t offset;
  GError** error;

  bool need(size_t count) {
    if (size - offset >= count) return true;
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
                "Unexpected end of message");
    return false;
  }

  template <typename T>
  bool readLittleEndian(T& out) {
    if (!need(sizeof(T))) return false;
    uint64_t raw = 0;
    for (size_t n = 0; n < sizeof(T); ++n) raw |= static_cast<uint64_t>(data[offset + n]) << (8 * n);
    offset += sizeof(T);
    out = static_cast<T>(raw);
    return true;
  }

  bool readSize(size_t& out) {
    uint8_t first;
    if (!readLittleEndian(first)) return false;
    if (first < 254) {
      out = first;
    } else if (first == 254) {
      uint16_t size;
      if (!readLittleEndian(size)) return false;
      out = size;
    } else {
      uint32_t size;
      if (!readLittleEndian(size)) return false;
      out = size;
    }
    return true;
  }

  bool align(size_t alignment) {
    size_t padding = (alignment - offset % alignment) % alignment;
    if (!need(padding)) return false;
    offset += padding;
    return true;
  }

  FlValue* readValue(int depth) {
    if (depth > kMaxDepth) {
      g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                  "Message nested too deeply");
      return nullptr;
    }
    uint8_t type;
    if (!readLittleEndian(type)) return nullptr;
    switch (type) {
      case kNull: return fl_value_new_null();
      case kTrue: return fl_value_new_bool(true);
      case kFalse: return fl_value_new_bool(false);
      case kInt32: {
        uint32_t raw;
        if (!readLittleEndian(raw)) return nullptr;
        return fl_value_new_int(static_cast<int32_t>(raw));
      }
      case kInt64: {
        uint64_t raw;
        if (!readLittleEndian(raw)) return nullptr;
        return fl_value_new_int(static_cast<int64_t>(raw));
      }
      case kFloat64: {
        uint64_t raw;
        if (!align(8) || !readLittleEndian(raw)) return nullptr;
        double d;
        std::memcpy(&d, &raw, sizeof d);
        return fl_value_new_float(d);
      }
      case kString: {
        size_t length;
        if (!readSize(length) || !need(length)) return nullptr;
        const char* text = reinterpret_cast<const char*>(data + offset);
        if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
          g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                      "String is not valid UTF-8");
          return nullptr;
        }
        offset += length;
        return fl_value_new_string_sized(text, length);
      }
      case kList: {
        size_t length;
        if (!readSize(length)) return nullptr;
        g_autoptr(FlValue) list = fl_value_new_list();
        for (size_t n = 0; n < length; ++n) {
          FlValue* item = readValue(depth + 1);
          if (!item) return nullptr;
          fl_value_append_take(list, item);
        }
        return static_cast<FlValue*>(g_steal_pointer(&list));
      }
      case kMap: {
        size_t length;
        if (!readSize(length)) return nullptr;
        g_autoptr(FlValue) map = fl_value_new_map();
        for (size_t n = 0; n < length; ++n) {
          g_autoptr(FlValue) key = readValue(depth + 1);
          if (!key) return nullptr;
          FlValue* value = readValue(depth + 1);
          if (!value) return nullptr;
          fl_value_set_take(map, static_cast<FlValue*>(g_steal_pointer(&key)), value);
        }
        return static_cast<FlValue*>(g_steal_pointer(&map));
      }
      default:
        g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
                    "Unsupported value type %u", type);
        return nullptr;
    }
  }
};

}  // namespace

struct _FlStandardMessageCodec {
  FlMessageCodec parent_instance;
};

G_DEFINE_TYPE(FlStandardMessageCodec, fl_standard_message_codec, fl_message_codec_get_type())

static GBytes* fl_standard_message_codec_encode_message(FlMessageCodec* codec, FlValue* message,
                                                        GError** error) {
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  if (!fl_standard_message_codec_write_value(FL_STANDARD_MESSAGE_CODEC(codec), buffer, message, error))
    return nullptr;
  return g_byte_array_free_to_bytes(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

static FlValue* fl_standard_message_codec_decode_message(FlMessageCodec* codec, GBytes* message,
                                                         GError** error) {
  size_t offset = 0;
  g_autoptr(FlValue) value =
      fl_standard_message_codec_read_value(FL_STANDARD_MESSAGE_CODEC(codec), message, &offset, error);
  if (!value) return nullptr;
  if (offset != g_bytes_get_size(message)) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
                "Unused %zu bytes after the value", g_bytes_get_size(message) - offset);
    return nullptr;
  }
  return static_cast<FlValue*>(g_steal_pointer(&value));
}

static void fl_standard_message_codec_class_init(FlStandardMessageCodecClass* klass) {
  FL_MESSAGE_CODEC_CLASS(klass)->encode_message = fl_standard_message_codec_encode_message;
  FL_MESSAGE_CODEC_CLASS(klass)->decode_message = fl_standard_message_codec_decode_message;
}

static void fl_standard_message_codec_init(FlStandardMessageCodec*) {}

FlStandardMessageCodec* fl_standard_message_codec_new(void) {
  return FL_STANDARD_MESSAGE_CODEC(g_object_new(fl_standard_message_codec_get_type(), nullptr));
}

gboolean fl_standard_message_codec_write_value(FlStandardMessageCodec* codec, GByteArray* buffer,
                                               FlValue* value, GError** error) {
  g_return_val_if_fail(FL_IS_STANDARD_MESSAGE_CODEC(codec), FALSE);
  g_return_val_if_fail(buffer != nullptr, FALSE);
  return writeValue(buffer, value, 0, error);
}

FlValue* fl_standard_message_codec_read_value(FlStandardMessageCodec* codec, GBytes* buffer,
                                              size_t* offset, GError** error) {
  g_return_val_if_fail(FL_IS_STANDARD_MESSAGE_CODEC(codec), nullptr);
  g_return_val_if_fail(buffer != nullptr && offset != nullptr, nullptr);
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(buffer, &size));
  if (*offset > size) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
                "Offset beyond the message");
    return nullptr;
  }
  Reader reader{data, size, *offset, error};
  FlValue* value = reader.readValue(0);
  if (value) *offset = reader.offset;
  return value;
}
