// Which process owns the local socket of a flow: the kernel's socket
// diagnostics (sock_diag over netlink) give the inode of the user's socket
// that matches the flow, and a /proc scan finds the one process of the user
// holding a descriptor that links to it. The owner remembers how it was
// found so that it can be checked again cheaply later.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apptraffic/base/netaddr.h"
#include "apptraffic/base/result.h"

namespace velnor {

class kernelAttribution;      // owner_bpf_linux.h
struct attributionRecord;     // owner_bpf_linux.h

inline constexpr std::string_view kTextSocketOwnershipUnavailable = "socket ownership unavailable";
inline constexpr std::string_view kTextSocketDiagnosticFailed = "socket diagnostic failed";
inline constexpr std::string_view kTextAmbiguousLocalSocket = "ambiguous local socket";
inline constexpr std::string_view kTextInvalidSocketDiagnosticResponse = "invalid socket diagnostic response";
inline constexpr std::string_view kTextSocketDiagnosticLimitExceeded = "socket diagnostic limit exceeded";
inline constexpr std::string_view kTextOwnerLookupTimedOut = "socket ownership lookup timed out";
inline constexpr std::string_view kTextAmbiguousSocketOwnership = "ambiguous socket ownership";
inline constexpr std::string_view kTextSocketOwnerExited = "socket owner exited";

// Time limits of one lookup.
inline constexpr std::chrono::milliseconds kDiagnosticReceiveTimeout{100};
inline constexpr int kDiagnosticReceiveLimit = 128;
inline constexpr size_t kDiagnosticReceiveSize = 65536;
inline constexpr std::chrono::milliseconds kOwnerScanLimit{250};

// The fields of a flow the lookup needs, as the packet step sees them: the
// packet's source is the local socket's address.
struct socketFlow {
  netaddr::Address source;
  netaddr::Address destination;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint8_t protocol = 0;  // 6 (TCP) or 17 (UDP)
};

// A process known by pid, start time and executable; all flows of one
// process are checked together through it.
struct processIdentity {
  pid_t pid = 0;
  std::string start;
  std::string executable;
  bool operator==(const processIdentity&) const = default;
};

struct processIdentityHash {
  size_t operator()(const processIdentity& identity) const;
};

// The process that owns a local socket; pid 0 means none.
struct socketOwner {
  pid_t pid = 0;
  std::string startTime;   // decimal digits of field 22 of the stat line
  std::string executable;  // absolute, cleaned, without " (deleted)"
  std::string fdPath;      // /proc/<pid>/fd/<n> through which the socket was found
  std::string link;        // socket:[<inode>]

  bool operator==(const socketOwner&) const = default;
  processIdentity identity() const { return {pid, startTime, executable}; }

  // Same start time before and after the executable matches.
  bool processValid() const;
  // /proc/<pid>/exe, read into `buffer`, still names `executable`.
  bool executableValid(std::span<char> buffer) const;
  // The process still holds the socket, through `fdPath` or, when it moved,
  // through any other descriptor.
  bool socketValid() const;
  // The same process still holds the socket and runs the same executable.
  bool valid() const;
};

// Which way a lookup found its owner.
enum class ownerPath { none, kernel, proc };

// The owner of the flow's socket among the processes of `uid`. Any failure of
// the socket query, or no matching socket, is "socket ownership
// unavailable"; failures of the /proc scan pass on with their own text.
Result<socketOwner> findSocketOwner(const socketFlow& flow, uid_t uid);

// How many sock_diag sockets lookups keep open (one per thread that has
// looked up an owner), for accounting of the process's descriptors.
int keptDiagnosticSockets();
// The same, asking `attribution` (may be null) first: the process the kernel
// recorded as having connected or last sent from the socket is the owner
// once confirmed through /proc (confirmRecordedOwner). Without a record that
// holds up, the /proc scan decides. `answered`, when given, is set to the
// way that found the owner.
Result<socketOwner> findSocketOwner(const socketFlow& flow, uid_t uid, const kernelAttribution* attribution,
                                    ownerPath* answered = nullptr);

// The process of `record` as the owner of socket:[inode], when it holds up
// now: it is still a process of `uid` that started no later than the record
// was made (so not a later process with a reused pid), one of its own
// descriptors links to the socket, and it lives on until its executable and
// start time have been read.
std::optional<socketOwner> confirmRecordedOwner(const attributionRecord& record, uint64_t inode, uid_t uid);

// Inode of the best-matching socket of `uid` for the flow among the sockets
// of `family` (AF_INET or AF_INET6); 0 when there is none.
Result<uint64_t> socketInode(const socketFlow& flow, uid_t uid, int family);

// Address of a reply record: the first 4 bytes for AF_INET, all 16 for
// AF_INET6, where an IPv4-mapped address is taken as the IPv4 address.
netaddr::Address diagnosticAddress(std::span<const uint8_t, 16> bytes, int family);

// The one process of `uid` holding socket:[inode], scanning /proc for at
// most 250 milliseconds.
Result<socketOwner> scanSocketOwners(uint64_t inode, uid_t uid);
// The same scan giving up at `deadline`.
Result<socketOwner> scanSocketOwners(uint64_t inode, uid_t uid, std::chrono::steady_clock::time_point deadline);
// The same scan over a directory laid out like /proc at `procRoot` (no
// trailing slash); owners found there name their descriptor under it.
Result<socketOwner> scanSocketOwners(uint64_t inode, uid_t uid, std::chrono::steady_clock::time_point deadline,
                                     std::string_view procRoot);

// The SOCK_DIAG_BY_FAMILY dump request for the flow's sockets of `family`:
// struct nlmsghdr and struct inet_diag_req_v2, 72 bytes.
inline constexpr size_t kDiagnosticRequestSize = 72;
std::array<uint8_t, kDiagnosticRequestSize> socketDiagnosticRequest(const socketFlow& flow, int family);

// The request for the one socket on exactly the flow's addresses and ports
// (no dump), which findSocketOwner asks first for TCP flows: a hash lookup in
// the kernel instead of a walk over every connected socket.
std::array<uint8_t, kDiagnosticRequestSize> connectedSocketRequest(const socketFlow& flow);

// Chooses the socket of a dump reply, datagram by datagram. Records of `uid`
// on the flow's source port are scored: 4 connected with the exact local
// address, 3 connected on a wildcard address, 2 unconnected UDP on the
// exact address, 1 unconnected UDP on a wildcard address.
class socketDiagnosticReply {
 public:
  socketDiagnosticReply(const socketFlow& flow, uid_t uid, int family);

  // Walks one received datagram. Returns the chosen inode (0 for none) once
  // the dump is done, nothing while more datagrams are due, or the reply's
  // failure.
  Result<std::optional<uint64_t>> walk(std::span<const uint8_t> datagram);
  // The socket cookie of the chosen record.
  uint64_t chosenCookie() const { return chosenCookie_; }

  // Score of one record (struct inet_diag_msg) for the flow, 0 when it does
  // not match, and the record's inode.
  int score(std::span<const uint8_t> record) const;
  static uint64_t inode(std::span<const uint8_t> record);
  // The record's socket cookie (idiag_cookie), the one SO_COOKIE and the
  // kernel's socket programs see.
  static uint64_t cookie(std::span<const uint8_t> record);

 private:
  void choose(std::span<const uint8_t> record);

  const socketFlow& flow_;
  uid_t uid_;
  int family_;
  int best_ = -1;
  uint64_t chosen_ = 0;
  uint64_t chosenCookie_ = 0;
  bool tied_ = false;
};

}  // namespace velnor
