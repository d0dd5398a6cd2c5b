// What the packet step works with: the 5-tuple of a queued packet, the
// remembered decision of a flow, and the seam through which relay sessions
// hang off flows without the packet step knowing how they relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apptraffic/routing/config.h"
#include "apptraffic/routing/sandbox_paths.h"
#include "apptraffic/base/netaddr.h"
#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/base/result.h"

namespace velnor {

class ownerRecheck;  // owner_recheck_linux.h

inline constexpr std::string_view kTextInvalidCapturedPacket = "invalid or unsupported captured packet";

inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;

// TCP flag bits of the flags byte.
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// The 5-tuple of a flow as its packets leave the machine. IPv4 packets give
// IPv4 addresses, IPv6 packets IPv6 addresses (never unmapped).
struct FlowKey {
  netaddr::Address source;
  netaddr::Address destination;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint8_t protocol = 0;  // kProtocolTCP or kProtocolUDP

  bool operator==(const FlowKey&) const = default;
  // The same flow as the socket-owner lookup sees it.
  socketFlow flow() const;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& key) const noexcept;
};

struct ParsedPacket {
  FlowKey key;
  uint8_t tcpFlags = 0;  // 0 for UDP
};

// Parses a packet that starts at its IP header: IPv4 without fragments, or
// IPv6 through at most 8 hop-by-hop, routing or destination-options headers,
// carrying TCP or UDP with non-zero ports. Anything else fails with
// kTextInvalidCapturedPacket. Reads only inside `packet`.
Result<ParsedPacket> parsePacket(std::span<const uint8_t> packet);

// "198.51.100.7:443" or "[2001:db8::1]:443".
std::string endpointText(const netaddr::Address& address, uint16_t port);

// A relay session hanging off a flow. Closing is idempotent, may block for
// a short while and is never called with the flow table's lock held.
class relaySession {
 public:
  virtual ~relaySession() = default;
  virtual void close() = 0;
  // Closes a session whose program no longer holds its socket (the flow
  // sweep's finding): what this cuts off may be only what nobody can
  // receive any more, which is no failure of the relay.
  virtual void closeUnowned() { close(); }
};

// A UDP relay session; the flow sweep ends those idle for a minute.
class udpRelaySession : public relaySession {
 public:
  // When a datagram last went through the session. Called with the flow table's
  // lock held, so it must not take that lock.
  virtual std::chrono::steady_clock::time_point lastActivity() const = 0;
};

// The remembered decision of one flow. Held through a shared pointer so that
// the sweep can tell whether a key still maps to the very decision it saw;
// every field is read and written under the flow table's lock.
struct flowDecision {
  std::string diagnosticID;  // event id of its diagnostic entry, or empty
  socketOwner owner;
  std::optional<sandboxApp> sandbox;  // the sandboxed app the owner belongs to
  Route route;               // all empty for a bypass that skipped matching
  bool bypass = false;       // never captured, whatever the route says
  std::chrono::steady_clock::time_point last;
  std::shared_ptr<relaySession> tcp;  // relay session of a captured TCP flow
  // The owner's process held for cheap re-checks of later packets; may be
  // null (then the owner is checked in full).
  std::shared_ptr<const ownerRecheck> recheck;

  // Bypassing decisions outlive pauses and re-activations.
  bool bypassing() const { return bypass || route.bypass; }
};

}  // namespace velnor
