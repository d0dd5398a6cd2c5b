// The sock_diag dump reply walker over arbitrary datagrams. The first byte
// picks the flow (protocol and address family); the rest is split into
// datagrams, each prefixed by a 2-byte length. The walk ends with an inode,
// one of its failure texts, or asks for more; it never reads outside a
// datagram.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "apptraffic/decision/owner_linux.h"

namespace {

bool knownFailure(const std::string& text) {
  return text == velnor::kTextInvalidSocketDiagnosticResponse || text == velnor::kTextSocketDiagnosticFailed ||
         text == velnor::kTextAmbiguousLocalSocket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const bool v6 = selector & 1;
  velnor::socketFlow flow;
  flow.protocol = (selector & 2) ? IPPROTO_UDP : IPPROTO_TCP;
  flow.source = *velnor::netaddr::Address::parse(v6 ? "::ffff:127.0.0.1" : "127.0.0.1");
  if (selector & 4) flow.source = *velnor::netaddr::Address::parse("127.0.0.1");
  flow.destination = *velnor::netaddr::Address::parse(v6 && !(selector & 4) ? "::1" : "127.0.0.2");
  flow.sourcePort = 0x1234;
  flow.destinationPort = 0x0050;
  const int family = v6 ? AF_INET6 : AF_INET;
  velnor::socketDiagnosticReply reply(flow, 1000, family);

  size_t offset = 1;
  while (offset + 2 <= size) {
    size_t length = static_cast<size_t>(data[offset]) | (static_cast<size_t>(data[offset + 1]) << 8);
    offset += 2;
    if (length > size - offset) length = size - offset;
    // A copy of exactly the datagram, so reading past it is caught.
    uint8_t* datagram = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (length) std::memcpy(datagram, data + offset, length);
    offset += length;
    velnor::Result<std::optional<uint64_t>> walked = reply.walk(std::span<const uint8_t>(datagram, length));
    std::free(datagram);
    if (!walked) {
      if (!knownFailure(walked.error().text())) std::abort();
      return 0;
    }
    if (walked->has_value()) {
      if (**walked > UINT32_MAX) std::abort();
      return 0;
    }
  }
  return 0;
}
