// Byte helpers for codec tests.
#pragma once

#include <glib.h>

#include <cctype>
#include <string>

namespace velnor::test {

// "07 02 6869" -> GBytes; spaces are ignored.
inline GBytes* bytesFromHex(const std::string& hex) {
  GByteArray* array = g_byte_array_new();
  std::string digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t n = 0; n + 1 < digits.size(); n += 2) {
    auto byte = static_cast<guint8>(std::stoul(digits.substr(n, 2), nullptr, 16));
    g_byte_array_append(array, &byte, 1);
  }
  return g_byte_array_free_to_bytes(array);
}

inline std::string hexOf(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(bytes, &size));
  std::string out;
  char buf[3];
  for (gsize n = 0; n < size; ++n) {
    g_snprintf(buf, sizeof buf, "%02x", data[n]);
    out += buf;
  }
  return out;
}

inline std::string compactHex(const std::string& hex) {
  std::string out;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  return out;
}

}  // namespace velnor::test
