// The packet parser reads what any local program sends; it must refuse
// anything malformed without reading outside the packet, and what it accepts
// must be a usable flow key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "apptraffic/decision/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = velnor::parsePacket(std::span<const uint8_t>(data, size));
  if (!parsed) {
    if (parsed.error().text() != velnor::kTextInvalidCapturedPacket) std::abort();
    return 0;
  }
  const velnor::FlowKey& key = parsed->key;
  const bool v4 = (data[0] >> 4) == 4;
  if (key.sourcePort == 0 || key.destinationPort == 0) std::abort();
  if (key.protocol != velnor::kProtocolTCP && key.protocol != velnor::kProtocolUDP) std::abort();
  if (key.source.is4() != v4 || key.destination.is4() != v4 || !key.source.valid()) std::abort();
  if (key.protocol == velnor::kProtocolUDP && parsed->tcpFlags != 0) std::abort();
  velnor::FlowKey copy = key;
  if (!(copy == key) || velnor::FlowKeyHash{}(copy) != velnor::FlowKeyHash{}(key)) std::abort();
  if (velnor::endpointText(key.destination, key.destinationPort).empty()) std::abort();
  return 0;
}
