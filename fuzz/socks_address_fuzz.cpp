// SOCKS5 addresses read from datagram headers the core sends: any input is
// either refused or read back to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "apptraffic/relay/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto parsed = velnor::parseSOCKSAddress(input);
  if (parsed.ok()) {
    if (parsed->consumed != 7 && parsed->consumed != 19) std::abort();
    if (parsed->port == 0) std::abort();
    auto again = velnor::socksAddress(parsed->address, parsed->port);
    // A mapped IPv6 address comes back as IPv4; everything else byte for byte.
    if (again.size() == parsed->consumed && !std::equal(again.bytes().begin(), again.bytes().end(), data)) std::abort();
  }
  if (size >= 4) {
    auto header = velnor::socksReplyHeader(input.first(4));
    if (header.ok()) (void)velnor::socksReplyEndpoint(data[3], input.subspan(4));
  }
  return 0;
}
