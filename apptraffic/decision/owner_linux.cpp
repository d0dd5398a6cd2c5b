#include "apptraffic/decision/owner_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/proc_linux.h"

namespace velnor {

namespace {

constexpr size_t kNetlinkHeaderSize = 16;
// struct inet_diag_msg after the netlink header.
constexpr size_t kRecordSize = 72;
constexpr size_t kRecordSportOffset = 4;
constexpr size_t kRecordDportOffset = 6;
constexpr size_t kRecordSrcOffset = 8;
constexpr size_t kRecordDstOffset = 24;
constexpr size_t kRecordCookieOffset = 44;
constexpr size_t kRecordUidOffset = 64;
constexpr size_t kRecordInodeOffset = 68;

struct DiagnosticRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};
static_assert(sizeof(DiagnosticRequest) == kDiagnosticRequestSize);
static_assert(sizeof(nlmsghdr) == kNetlinkHeaderSize);
static_assert(sizeof(inet_diag_msg) == kRecordSize);
static_assert(offsetof(inet_diag_msg, idiag_uid) == kRecordUidOffset);
static_assert(offsetof(inet_diag_msg, idiag_inode) == kRecordInodeOffset);
static_assert(offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_cookie) == kRecordCookieOffset);

template <class T>
T load(std::span<const uint8_t> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

uint16_t loadBigEndian16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

Error errorText(std::string_view text) { return Error(std::string(text)); }

// "socket:[<inode>]" into `buffer`; returns its length.
size_t socketLinkText(uint64_t inode, std::array<char, kSocketLinkSize>& buffer) {
  constexpr std::string_view kPrefix = "socket:[";
  std::memcpy(buffer.data(), kPrefix.data(), kPrefix.size());
  auto [end, ec] = std::to_chars(buffer.data() + kPrefix.size(), buffer.data() + buffer.size() - 1, inode);
  *end++ = ']';
  return static_cast<size_t>(end - buffer.data());
}

bool startTimeIs(int statFd, std::span<char> buffer, std::string_view expected) {
  std::string_view start;
  return proc_raw::readStartTime(statFd, buffer, start) && start == expected;
}

// The owner found through descriptor `fdName` of `fdDirFd` (/proc/<pid>/fd)
// whose link matched `target`, confirmed as `valid` would confirm it: start
// time, the descriptor's link, the executable, and the start time once more.
// Each is read once; the first start time and executable read serve as the
// values the checks compare against.
std::optional<socketOwner> confirmOwner(pid_t pid, std::string_view procRoot, int procFd, std::string_view pidName,
                                        int fdDirFd, std::string_view fdName, std::string_view target) {
  // "<pid>/stat" and "<pid>/exe" relative to the scanned directory.
  std::array<char, kProcNameSize> name;
  if (pidName.size() + 6 > name.size()) return std::nullopt;
  std::memcpy(name.data(), pidName.data(), pidName.size());
  std::memcpy(name.data() + pidName.size(), "/stat", 6);
  UniqueFd stat = proc_raw::openStatAt(procFd, std::string_view(name.data(), pidName.size() + 6));
  if (!stat) return std::nullopt;
  std::array<char, kProcTextSize> buffer;
  std::string_view start;
  if (!proc_raw::readStartTime(stat.get(), buffer, start)) return std::nullopt;
  socketOwner owner;
  owner.pid = pid;
  owner.startTime = std::string(start);
  std::array<char, kSocketLinkSize> link;
  const ssize_t n = proc_raw::readLinkAt(fdDirFd, fdName.data(), link);
  if (n < 0 || std::string_view(link.data(), static_cast<size_t>(n)) != target) return std::nullopt;
  std::memcpy(name.data() + pidName.size(), "/exe", 5);
  Result<std::string> executable = processExecutableAt(procFd, std::string_view(name.data(), pidName.size() + 5));
  if (!executable) return std::nullopt;
  if (!startTimeIs(stat.get(), buffer, owner.startTime)) return std::nullopt;
  owner.executable = std::move(*executable);
  owner.fdPath.reserve(procRoot.size() + 6 + pidName.size() + fdName.size());
  owner.fdPath.append(procRoot).append("/").append(pidName).append("/fd/").append(fdName.substr(0, fdName.size() - 1));
  owner.link = std::string(target);
  return owner;
}

}  // namespace

size_t processIdentityHash::operator()(const processIdentity& identity) const {
  size_t h = std::hash<pid_t>()(identity.pid);
  h ^= std::hash<std::string>()(identity.start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>()(identity.executable) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

netaddr::Address diagnosticAddress(std::span<const uint8_t, 16> bytes, int family) {
  if (family == AF_INET) return netaddr::Address::fromBytes(bytes.first<4>());
  return netaddr::Address::fromBytes(bytes).unmap();
}

std::array<uint8_t, kDiagnosticRequestSize> socketDiagnosticRequest(const socketFlow& flow, int family) {
  DiagnosticRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.header.nlmsg_pid = 0;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = flow.protocol;
  message.request.idiag_ext = 0;
  message.request.idiag_states = 0xFFFFFFFFu;
  message.request.id.idiag_sport = htons(flow.sourcePort);
  message.request.id.idiag_dport = flow.protocol == IPPROTO_TCP ? htons(flow.destinationPort) : 0;
  message.request.id.idiag_if = 0;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::array<uint8_t, kDiagnosticRequestSize> bytes;
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

socketDiagnosticReply::socketDiagnosticReply(const socketFlow& flow, uid_t uid, int family)
    : flow_(flow), uid_(uid), family_(family) {}

int socketDiagnosticReply::score(std::span<const uint8_t> record) const {
  if (record.size() < kRecordSize) return 0;
  if (load<uint32_t>(record, kRecordUidOffset) != uid_) return 0;
  if (loadBigEndian16(record, kRecordSportOffset) != flow_.sourcePort) return 0;
  const bool udp = flow_.protocol == IPPROTO_UDP;
  const netaddr::Address local = diagnosticAddress(record.subspan<kRecordSrcOffset, 16>(), family_);
  const bool exactLocal = local == flow_.source;
  if (!exactLocal && !(udp && local.isUnspecified())) return 0;
  const netaddr::Address remote = diagnosticAddress(record.subspan<kRecordDstOffset, 16>(), family_);
  const uint16_t remotePort = loadBigEndian16(record, kRecordDportOffset);
  int score;
  if (remote == flow_.destination && remotePort == flow_.destinationPort) {
    score = 3;
  } else if (udp && remote.isUnspecified() && remotePort == 0) {
    score = 1;
  } else {
    return 0;
  }
  return exactLocal ? score + 1 : score;
}

uint64_t socketDiagnosticReply::inode(std::span<const uint8_t> record) {
  return load<uint32_t>(record, kRecordInodeOffset);
}

uint64_t socketDiagnosticReply::cookie(std::span<const uint8_t> record) {
  // Two 32-bit halves, the low one first.
  return load<uint32_t>(record, kRecordCookieOffset) |
         (static_cast<uint64_t>(load<uint32_t>(record, kRecordCookieOffset + 4)) << 32);
}

void socketDiagnosticReply::choose(std::span<const uint8_t> record) {
  const int score = this->score(record);
  const uint64_t inode = this->inode(record);
  if (score == 0 || inode == 0) return;
  if (score > best_) {
    best_ = score;
    chosen_ = inode;
    chosenCookie_ = cookie(record);
    tied_ = false;
  } else if (score == best_ && inode != chosen_) {
    // Only a tie among the best sockets is ambiguous; a better socket later
    // in the dump still settles it.
    tied_ = true;
  }
}

Result<std::optional<uint64_t>> socketDiagnosticReply::walk(std::span<const uint8_t> datagram) {
  while (datagram.size() >= kNetlinkHeaderSize) {
    const uint32_t length = load<uint32_t>(datagram, 0);
    const uint16_t type = load<uint16_t>(datagram, 4);
    if (length < kNetlinkHeaderSize || length > datagram.size()) return errorText(kTextInvalidSocketDiagnosticResponse);
    if (type == NLMSG_DONE) {
      if (tied_) return errorText(kTextAmbiguousLocalSocket);
      return std::optional<uint64_t>(chosen_);
    }
    if (type == NLMSG_ERROR) return errorText(kTextSocketDiagnosticFailed);
    if (type == SOCK_DIAG_BY_FAMILY && length >= kNetlinkHeaderSize + kRecordSize)
      choose(datagram.subspan(kNetlinkHeaderSize, kRecordSize));
    const size_t step = (static_cast<size_t>(length) + 3) & ~size_t{3};
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return std::optional<uint64_t>();
}

namespace {

// A sock_diag socket bound to a kernel-assigned port, with the receive
// time-out of one lookup.
Result<UniqueFd> openDiagnosticSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return errnoError("socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return errnoError("bind");
  timeval timeout{};
  timeout.tv_usec = std::chrono::microseconds(kDiagnosticReceiveTimeout).count();
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return errnoError("setsockopt");
  return fd;
}

// The calling thread's sock_diag socket, opened by its first lookup and kept:
// a lookup runs for every new flow, and a socket of its own would cost four
// more system calls each time (socket, bind, setsockopt, close). It answers
// for the network namespace the thread was in when it was opened; the helper
// never changes namespace after start. A lookup that does not read its
// reply to the end (a failure, a time-out) drops the socket, so no late
// answer can meet the next request; each request also carries a sequence
// number of its own, and datagrams of another are skipped.
std::atomic<int> keptChannels{0};

class diagnosticChannel {
 public:
  diagnosticChannel() = default;
  diagnosticChannel(const diagnosticChannel&) = delete;
  diagnosticChannel& operator=(const diagnosticChannel&) = delete;
  ~diagnosticChannel() { drop(); }

  static diagnosticChannel& local() {
    thread_local diagnosticChannel channel;
    return channel;
  }

  // The socket, opened when the thread has none.
  Result<int> socket() {
    if (!fd_) {
      Result<UniqueFd> opened = openDiagnosticSocket();
      if (!opened) return opened.error();
      fd_ = std::move(*opened);
      keptChannels.fetch_add(1, std::memory_order_relaxed);
    }
    return fd_.get();
  }
  // The sequence number of the next request.
  uint32_t next() { return ++sequence_ == 0 ? ++sequence_ : sequence_; }
  void drop() {
    if (!fd_) return;
    fd_.reset();
    keptChannels.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  UniqueFd fd_;
  uint32_t sequence_ = 0;
};

}  // namespace

int keptDiagnosticSockets() { return keptChannels.load(std::memory_order_relaxed); }

namespace {

// Stamps `request` with `sequence`.
template <size_t N>
std::array<uint8_t, N> sequenced(std::array<uint8_t, N> request, uint32_t sequence) {
  std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
  return request;
}

// Whether a received datagram answers the request with `sequence`.
bool answers(std::span<const uint8_t> datagram, uint32_t sequence) {
  return datagram.size() >= kNetlinkHeaderSize && load<uint32_t>(datagram, offsetof(nlmsghdr, nlmsg_seq)) == sequence;
}

Outcome sendToKernel(int fd, std::span<const uint8_t> request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errnoError("send");
  return success();
}

// One datagram from the kernel: its length, 0 for a datagram of another
// sender (other processes may send to our port; only the kernel answers),
// or the receive error, the time-out included.
Result<size_t> receiveFromKernel(int fd, std::span<uint8_t> buffer) {
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoError("receive");
  if (fromLength < sizeof from || from.nl_pid != 0) return size_t{0};
  return static_cast<size_t>(n);
}

// The inode of the user's connected TCP socket on exactly the flow's
// addresses and ports, asked of the kernel directly. Such a socket is unique
// in its namespace, and the dump would pick the same one; but a dump walks
// the whole established hash table, about a millisecond per query on a
// desktop-sized table, while this is a hash lookup. Nothing when there is no
// such socket or the kernel does not find it this way (a socket bound to a
// device); the dump decides then.
struct socketIdentity {
  uint64_t inode = 0;
  uint64_t cookie = 0;
};

std::optional<socketIdentity> connectedTcpSocket(const socketFlow& flow, uid_t uid) {
  if (flow.protocol != IPPROTO_TCP) return std::nullopt;
  diagnosticChannel& channel = diagnosticChannel::local();
  Result<int> fd = channel.socket();
  if (!fd) return std::nullopt;
  const uint32_t sequence = channel.next();
  if (!sendToKernel(*fd, sequenced(connectedSocketRequest(flow), sequence))) {
    channel.drop();
    return std::nullopt;
  }
  alignas(NLMSG_ALIGNTO) uint8_t buffer[4096];
  for (int i = 0; i < kDiagnosticReceiveLimit; ++i) {
    Result<size_t> n = receiveFromKernel(*fd, buffer);
    if (!n) break;
    const std::span<const uint8_t> datagram(buffer, *n);
    if (*n == 0 || !answers(datagram, sequence)) continue;
    // The whole answer, a record or an error, is this one datagram: the
    // socket is clean for the next request whatever it says.
    if (datagram.size() < kNetlinkHeaderSize + kRecordSize) return std::nullopt;
    const uint32_t length = load<uint32_t>(datagram, 0);
    if (load<uint16_t>(datagram, 4) != SOCK_DIAG_BY_FAMILY || length < kNetlinkHeaderSize + kRecordSize ||
        length > datagram.size())
      return std::nullopt;
    const auto record = datagram.subspan(kNetlinkHeaderSize, kRecordSize);
    // A dual-stack socket answers an IPv4 lookup as an IPv6 record.
    const socketDiagnosticReply reply(flow, uid, record[0]);
    const uint64_t inode = socketDiagnosticReply::inode(record);
    if (reply.score(record) != 4 || inode == 0) return std::nullopt;
    return socketIdentity{inode, socketDiagnosticReply::cookie(record)};
  }
  channel.drop();
  return std::nullopt;
}

// The best-matching socket of `uid` among the sockets of `family`, from a
// dump; inode 0 when there is none.
Result<socketIdentity> dumpedSocket(const socketFlow& flow, uid_t uid, int family) {
  diagnosticChannel& channel = diagnosticChannel::local();
  Result<int> fd = channel.socket();
  if (!fd) return fd.error();
  const uint32_t sequence = channel.next();
  if (Outcome sent = sendToKernel(*fd, sequenced(socketDiagnosticRequest(flow, family), sequence)); !sent) {
    channel.drop();
    return sent.error();
  }

  socketDiagnosticReply reply(flow, uid, family);
  // On the stack: a lookup runs for every new flow and allocates nothing here.
  alignas(NLMSG_ALIGNTO) uint8_t buffer[kDiagnosticReceiveSize];
  for (int i = 0; i < kDiagnosticReceiveLimit; ++i) {
    Result<size_t> n = receiveFromKernel(*fd, buffer);
    if (!n) {
      channel.drop();
      return n.error();
    }
    const std::span<const uint8_t> datagram(buffer, *n);
    if (*n == 0 || !answers(datagram, sequence)) continue;
    Result<std::optional<uint64_t>> done = reply.walk(datagram);
    if (!done) {
      // The rest of the dump may still be on its way.
      channel.drop();
      return done.error();
    }
    if (done->has_value()) return socketIdentity{**done, reply.chosenCookie()};
  }
  channel.drop();
  return errorText(kTextSocketDiagnosticLimitExceeded);
}

// Nanoseconds per clock tick of the start times in /proc/<pid>/stat.
uint64_t nanosecondsPerTick() {
  static const uint64_t perTick = [] {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? 1000000000ULL / static_cast<uint64_t>(ticks) : 10000000ULL;
  }();
  return perTick;
}

// The descriptor of the open /proc/<pid>/fd directory `fdDirectory` that
// links to `target`, if any. A socket a process has just connected or sent
// from is usually among its newest descriptors, so each directory read is
// tried from its highest number down and the listing stops at the first
// read that holds the socket: a program with hundreds of descriptors (a
// browser) costs a few link reads and, mostly, one directory read.
std::optional<int> heldDescriptor(int fdDirectory, std::string_view target) {
  alignas(8) char records[kDirectoryBufferSize];
  thread_local std::vector<int> numbers;
  for (;;) {
    ssize_t n = ::getdents64(fdDirectory, records, sizeof records);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    numbers.clear();
    Result<Walk> listed = walkDirectoryRecords(std::string_view(records, static_cast<size_t>(n)), fdDirectory,
                                               [&](int, std::string_view fdName) -> Result<Walk> {
                                                 int number = 0;
                                                 const char* end = fdName.data() + fdName.size() - 1;
                                                 if (std::from_chars(fdName.data(), end, number).ptr == end)
                                                   numbers.push_back(number);
                                                 return Walk::proceed;
                                               });
    if (!listed) return std::nullopt;
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    for (int number : numbers) {
      std::array<char, 16> fdName{};
      std::to_chars(fdName.data(), fdName.data() + fdName.size() - 1, number);
      std::array<char, kSocketLinkSize> link;
      const ssize_t length = proc_raw::readLinkAt(fdDirectory, fdName.data(), link);
      if (length >= 0 && std::string_view(link.data(), static_cast<size_t>(length)) == target) return number;
    }
  }
}

}  // namespace

std::array<uint8_t, kDiagnosticRequestSize> connectedSocketRequest(const socketFlow& flow) {
  DiagnosticRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_protocol = flow.protocol;
  message.request.idiag_states = 0xFFFFFFFFu;
  message.request.id.idiag_sport = htons(flow.sourcePort);
  message.request.id.idiag_dport = htons(flow.destinationPort);
  if (flow.source.is4() && flow.destination.is4()) {
    message.request.sdiag_family = AF_INET;
    std::memcpy(message.request.id.idiag_src, flow.source.bytes().data(), 4);
    std::memcpy(message.request.id.idiag_dst, flow.destination.bytes().data(), 4);
  } else if (flow.source.is6() && flow.destination.is6()) {
    message.request.sdiag_family = AF_INET6;
    std::memcpy(message.request.id.idiag_src, flow.source.bytes().data(), 16);
    std::memcpy(message.request.id.idiag_dst, flow.destination.bytes().data(), 16);
  }
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::array<uint8_t, kDiagnosticRequestSize> bytes;
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

Result<uint64_t> socketInode(const socketFlow& flow, uid_t uid, int family) {
  Result<socketIdentity> socket = dumpedSocket(flow, uid, family);
  if (!socket) return socket.error();
  return socket->inode;
}

Result<socketOwner> findSocketOwner(const socketFlow& flow, uid_t uid) {
  return findSocketOwner(flow, uid, nullptr, nullptr);
}

Result<socketOwner> findSocketOwner(const socketFlow& flow, uid_t uid, const kernelAttribution* attribution,
                                    ownerPath* answered) {
  if (answered) *answered = ownerPath::none;
  std::optional<socketIdentity> socket = connectedTcpSocket(flow, uid);
  if (!socket) {
    const int family = flow.source.is4() ? AF_INET : AF_INET6;
    Result<socketIdentity> dumped = dumpedSocket(flow, uid, family);
    // An IPv4 flow may come from a dual-stack IPv6 socket.
    if (dumped && dumped->inode == 0 && family == AF_INET) dumped = dumpedSocket(flow, uid, AF_INET6);
    if (!dumped || dumped->inode == 0) return errorText(kTextSocketOwnershipUnavailable);
    socket = *dumped;
  }
  // The process that made the flow, as the kernel saw it. Another process
  // sharing the socket (a forked child, a receiver of the descriptor) does
  // not make it ambiguous: the flow is the recorded process's.
  if (attribution && socket->cookie != 0) {
    if (std::optional<attributionRecord> record = attribution->lookup(socket->cookie)) {
      if (std::optional<socketOwner> owner = confirmRecordedOwner(*record, socket->inode, uid)) {
        if (answered) *answered = ownerPath::kernel;
        return std::move(*owner);
      }
    }
  }
  Result<socketOwner> owner = scanSocketOwners(socket->inode, uid);
  if (owner && answered) *answered = ownerPath::proc;
  return owner;
}

std::optional<socketOwner> confirmRecordedOwner(const attributionRecord& record, uint64_t inode, uid_t uid) {
  if (record.tgid <= 0) return std::nullopt;
  // Opened first and read last: the file stays bound to the process that
  // has the pid now, and reads through it fail once that process is gone,
  // even if the pid is reused. So when the last read succeeds, that process
  // lived through the whole check, and the reads in between, which go by
  // path, were all of it.
  std::array<char, kProcNameSize> name;
  if (!procName(record.tgid, "/stat", name)) return std::nullopt;
  UniqueFd stat(::open(name.data(), O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  struct stat status;
  if (::fstat(stat.get(), &status) != 0 || status.st_uid != uid) return std::nullopt;

  std::array<char, kSocketLinkSize> targetBuffer;
  const std::string_view target(targetBuffer.data(), socketLinkText(inode, targetBuffer));
  Result<std::string_view> fdDirectoryName = procName(record.tgid, "/fd", name);
  if (!fdDirectoryName) return std::nullopt;
  UniqueFd fdDirectory(::open(name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdDirectory) return std::nullopt;
  std::optional<int> descriptor = heldDescriptor(fdDirectory.get(), target);
  if (!descriptor) return std::nullopt;

  socketOwner owner;
  owner.pid = record.tgid;
  owner.fdPath.reserve(fdDirectoryName->size() + 12);
  owner.fdPath.append(*fdDirectoryName).append("/");
  std::array<char, 16> number;
  owner.fdPath.append(number.data(), std::to_chars(number.data(), number.data() + number.size(), *descriptor).ptr);

  Result<std::string_view> exeName = procName(record.tgid, "/exe", name);
  if (!exeName) return std::nullopt;
  Result<std::string> executable = processExecutableAt(AT_FDCWD, std::string_view(exeName->data(), exeName->size() + 1));
  if (!executable) return std::nullopt;

  std::array<char, kProcTextSize> buffer;
  std::string_view start;
  if (!proc_raw::readStartTime(stat.get(), buffer, start)) return std::nullopt;
  uint64_t startTicks = 0;
  if (std::from_chars(start.data(), start.data() + start.size(), startTicks).ec != std::errc()) return std::nullopt;
  // A process started after the record is a later one with the same pid.
  if (startTicks > record.recordedNs / nanosecondsPerTick()) return std::nullopt;
  owner.startTime = std::string(start);
  owner.executable = std::move(*executable);
  owner.link = std::string(target);
  return owner;
}

Result<socketOwner> scanSocketOwners(uint64_t inode, uid_t uid) {
  return scanSocketOwners(inode, uid, std::chrono::steady_clock::now() + kOwnerScanLimit);
}

Result<socketOwner> scanSocketOwners(uint64_t inode, uid_t uid, std::chrono::steady_clock::time_point deadline) {
  return scanSocketOwners(inode, uid, deadline, "/proc");
}

Result<socketOwner> scanSocketOwners(uint64_t inode, uid_t uid, std::chrono::steady_clock::time_point deadline,
                                     std::string_view procRoot) {
  std::array<char, kSocketLinkSize> targetBuffer;
  const std::string_view target(targetBuffer.data(), socketLinkText(inode, targetBuffer));
  auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };

  std::optional<socketOwner> kept;
  Outcome walked = walkProcDirectory(procRoot, [&](int procFd, std::string_view entry) -> Result<Walk> {
    if (expired()) return errorText(kTextOwnerLookupTimedOut);
    const int64_t number = procEntryNumber(entry.substr(0, entry.size() - 1));
    if (number <= 0 || number > std::numeric_limits<pid_t>::max()) return Walk::proceed;
    if (entry.size() + 4 > kProcNameSize || !procDirectoryUID(procFd, entry, uid)) return Walk::proceed;
    const pid_t pid = static_cast<pid_t>(number);

    // "<pid>/fd" relative to the root.
    std::array<char, kProcNameSize> fdDirectory;
    std::memcpy(fdDirectory.data(), entry.data(), entry.size() - 1);
    std::memcpy(fdDirectory.data() + entry.size() - 1, "/fd", 4);
    const std::string_view fdDirectoryName(fdDirectory.data(), entry.size() - 1 + 4);

    std::optional<socketOwner> found;
    // A process that exits or hides its descriptors holds nothing for us;
    // the error of this inner walk is not used.
    (void)walkProcDirectoryAt(procFd, fdDirectoryName, [&](int fdDirFd, std::string_view fdName) -> Result<Walk> {
      if (expired()) return Walk::stop;
      std::array<char, kSocketLinkSize> link;
      const ssize_t n = proc_raw::readLinkAt(fdDirFd, fdName.data(), link);
      if (n < 0 || std::string_view(link.data(), static_cast<size_t>(n)) != target) return Walk::proceed;
      // An owner that does not hold up is discarded and the walk goes on.
      found = confirmOwner(pid, procRoot, procFd, entry.substr(0, entry.size() - 1), fdDirFd, fdName, target);
      return found ? Walk::stop : Walk::proceed;
    });

    if (found) {
      if (!kept) {
        kept = std::move(found);
      } else if (kept->executable != found->executable) {
        return errorText(kTextAmbiguousSocketOwnership);
      }
    }
    return Walk::proceed;
  });

  if (!walked) return walked.error();
  if (expired()) return errorText(kTextOwnerLookupTimedOut);
  if (!kept) return errorText(kTextSocketOwnerExited);
  return std::move(*kept);
}

bool socketOwner::executableValid(std::span<char> buffer) const {
  std::array<char, kProcNameSize> name;
  if (pid <= 0 || !procName(pid, "/exe", name)) return false;
  const ssize_t n = proc_raw::readLinkAt(AT_FDCWD, name.data(), buffer);
  if (n < 0) return false;
  std::string_view current(buffer.data(), static_cast<size_t>(n));
  if (current.ends_with(kDeletedSuffix)) current.remove_suffix(kDeletedSuffix.size());
  return current == executable;
}

bool socketOwner::socketValid() const {
  if (pid <= 0) return false;
  std::array<char, kSocketLinkSize> buffer;
  auto holds = [&](int dirFd, const char* name) {
    const ssize_t n = proc_raw::readLinkAt(dirFd, name, buffer);
    return n >= 0 && std::string_view(buffer.data(), static_cast<size_t>(n)) == link;
  };
  if (fdPath.size() < kProcPathLimit && fdPath.find('\0') == std::string::npos && holds(AT_FDCWD, fdPath.c_str()))
    return true;
  // The socket may have moved to another descriptor of the same process.
  std::array<char, kProcNameSize> directory;
  Result<std::string_view> name = procName(pid, "/fd", directory);
  if (!name) return false;
  bool held = false;
  Outcome walked = walkProcDirectory(*name, [&](int dirFd, std::string_view entry) -> Result<Walk> {
    if (!holds(dirFd, entry.data())) return Walk::proceed;
    held = true;
    return Walk::stop;
  });
  return walked && held;
}

// Both checks hold the stat file open across them: a process that exits or
// whose pid is reused meanwhile fails the second read.
bool socketOwner::processValid() const {
  if (pid <= 0) return false;
  UniqueFd stat = proc_raw::openStat(pid);
  if (!stat) return false;
  std::array<char, kProcTextSize> buffer;
  return startTimeIs(stat.get(), buffer, startTime) && executableValid(buffer) &&
         startTimeIs(stat.get(), buffer, startTime);
}

bool socketOwner::valid() const {
  if (pid <= 0) return false;
  UniqueFd stat = proc_raw::openStat(pid);
  if (!stat) return false;
  std::array<char, kProcTextSize> buffer;
  return startTimeIs(stat.get(), buffer, startTime) && socketValid() && executableValid(buffer) &&
         startTimeIs(stat.get(), buffer, startTime);
}

}  // namespace velnor
