// The original-destination reader over arbitrary ancillary data, copied to a
// buffer of exactly its size so reading past it is caught. A result is
// either a destination or one of the reader's two errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "apptraffic/relay/udp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  auto got = velnor::originalDestination(std::span<const uint8_t>(copy, size));
  if (got.ok()) {
    if (!got->address.is4() && !got->address.is6()) std::abort();
    if (got->address.is4In6()) std::abort();  // always unmapped
  } else if (got.error().text() != velnor::kTextNoOriginalDestination &&
             got.error().text() != velnor::kTextMalformedAncillaryData) {
    std::abort();
  }
  std::free(copy);
  return 0;
}
