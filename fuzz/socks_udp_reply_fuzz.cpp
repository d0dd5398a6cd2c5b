// The reply reader over arbitrary datagrams from the core, copied to a buffer
// of exactly their size so reading past it is caught. The first byte picks
// the application's family; an accepted reply must point inside the
// datagram at a usable remote of that family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "apptraffic/relay/udp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ipv4Flow = data[0] & 1;
  const size_t length = size - 1;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (length) std::memcpy(copy, data + 1, length);
  auto got = velnor::parseSOCKSUDPReply(std::span<const uint8_t>(copy, length), ipv4Flow);
  if (got) {
    const auto& remote = got->remote.address;
    if (got->payloadOffset > length || got->payloadOffset < 10) std::abort();
    if (remote.is4() != ipv4Flow || remote.is4In6() || remote.isUnspecified() || remote.isMulticast()) std::abort();
    if (got->remote.port == 0 || copy[2] != 0) std::abort();
  }
  std::free(copy);
  return 0;
}
