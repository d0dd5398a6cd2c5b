// The queue's message walkers over arbitrary datagrams. The first byte picks
// the walk (even: packet messages, odd: configuration acknowledgement) and,
// for packets, whether the sender is the kernel; the rest is the datagram,
// copied to a buffer of exactly its size so reading past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "apptraffic/decision/nfqueue_wire.h"

namespace {

bool knownAcknowledgementFailure(const std::string& text) {
  return text == velnor::kTextInvalidNetfilterAcknowledgement ||
         text == velnor::kTextMissingNetfilterAcknowledgement ||
         text.rfind(std::string(velnor::kTextNetfilterConfiguration) + ": ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const size_t length = size - 1;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (length) std::memcpy(copy, data + 1, length);
  const std::span<const uint8_t> datagram(copy, length);

  if (selector & 1) {
    const velnor::Outcome walked = velnor::walkQueueAcknowledgement(datagram, selector >> 1);
    if (!walked && !knownAcknowledgementFailure(walked.error().text())) std::abort();
  } else {
    const uint32_t sender = (selector & 2) ? 77 : 0;
    size_t asked = 0;
    size_t answered = 0;
    const velnor::PacketHandler handler = [&](std::span<const uint8_t> packet, uint32_t mark, uint32_t, bool) {
      // The view lies inside the datagram, past the two headers, and is never empty.
      if (packet.empty() || packet.data() < copy + velnor::kQueueHeaderSize ||
          packet.data() + packet.size() > copy + length) {
        std::abort();
      }
      ++asked;
      return velnor::QueueVerdict{mark & 1, mark ^ packet[0]};
    };
    const std::function<bool(uint32_t, velnor::QueueVerdict)> send = [&](uint32_t, velnor::QueueVerdict) {
      ++answered;
      return (selector & 4) == 0 || answered < 2;
    };
    const velnor::queueDatagramEnd end = velnor::answerQueueDatagram(datagram, sender, handler, send);
    if (sender != 0 && (asked || answered || end != velnor::queueDatagramEnd::answered)) std::abort();
    // Every handler call produced a verdict, and each message is at least a
    // nlmsghdr, nfgenmsg and packet header attribute (11 bytes unpadded).
    if (asked > answered || answered * (velnor::kQueueHeaderSize + 11) > length) std::abort();
  }
  std::free(copy);
  return 0;
}
