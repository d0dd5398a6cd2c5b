// The sock_diag request bytes and the walk over dump replies, with reply
// datagrams laid out as the kernel lays them out (linux/inet_diag.h).
#include "apptraffic/decision/owner_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velnor {
namespace {

// The walk is asked for this user's sockets, and a Record belongs to it by default, so a case
// names a uid just when the socket must be somebody else's.
constexpr uid_t kUid = 1234;

// Both parse results are dereferenced unchecked, so the texts must be valid addresses. The
// parameters pair each address with its port, while socketFlow takes the two addresses first and
// the ports after them.
socketFlow flow(const char* source, uint16_t sourcePort, const char* destination, uint16_t destinationPort,
                uint8_t protocol) {
  return socketFlow{*netaddr::Address::parse(source), *netaddr::Address::parse(destination), sourcePort,
                    destinationPort, protocol};
}

// One socket as a dump would report it. The local side is compared with the flow's source and the
// remote side with its destination; a wildcard address with remote port 0 describes an unconnected
// socket.
struct Record {
  const char* local;
  uint16_t localPort;
  const char* remote;
  uint16_t remotePort;
  uint32_t inode;
  // Last and defaulted, so the five-value initializers in the tables stay valid.
  uid_t uid = kUid;
};

// Puts a netlink header in front of the payload and pads the whole to a 4-byte boundary, so that
// messages can be laid end to end in one datagram.
std::vector<uint8_t> message(uint16_t type, const std::vector<uint8_t>& payload) {
  nlmsghdr header{};
  // The length covers header and payload but not the padding: a 72-byte inet_diag_msg gives 16 +
  // 72 = 88, and a 5-byte payload would give 21 in a message that takes up 24 bytes.
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = 1;
  std::vector<uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  while (bytes.size() % 4) bytes.push_back(0);
  return bytes;
}

// Returns void because the ASSERT macros need it; a failed one leaves this function but not its
// caller. For IPv4 just out[0] is written, so the other three words keep the zeros the caller put
// there.
void putAddress(const char* text, int family, __be32 out[4]) {
  if (family == AF_INET) {
    ASSERT_EQ(inet_pton(AF_INET, text, out), 1) << text;
  } else {
    ASSERT_EQ(inet_pton(AF_INET6, text, out), 1) << text;
  }
}

// Builds one dump record. Ports and addresses go in network byte order, uid and inode in host
// order. The socket state stays 0 in each record, so connected and unconnected sockets differ here
// by their remote address and port alone.
std::vector<uint8_t> diagRecord(const Record& r, int family) {
  inet_diag_msg msg{};
  msg.idiag_family = static_cast<uint8_t>(family);
  msg.id.idiag_sport = htons(r.localPort);
  msg.id.idiag_dport = htons(r.remotePort);
  putAddress(r.local, family, msg.id.idiag_src);
  putAddress(r.remote, family, msg.id.idiag_dst);
  msg.idiag_uid = r.uid;
  msg.idiag_inode = r.inode;
  std::vector<uint8_t> payload(sizeof msg);
  std::memcpy(payload.data(), &msg, sizeof msg);
  return message(SOCK_DIAG_BY_FAMILY, payload);
}

// The message that ends a dump: a header and four zero bytes, 20 bytes in all. Until the walk
// meets one it has no answer to give.
std::vector<uint8_t> done() { return message(NLMSG_DONE, std::vector<uint8_t>(4, 0)); }

// Joins the records in the given order, which matters to the cases about order and ties. With
// finish false the end message is left out, as in a dump that goes on in a further datagram.
std::vector<uint8_t> datagram(const std::vector<Record>& records, int family, bool finish = true) {
  std::vector<uint8_t> bytes;
  for (const auto& r : records) {
    auto m = diagRecord(r, family);
    bytes.insert(bytes.end(), m.begin(), m.end());
  }
  if (finish) {
    auto d = done();
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  return bytes;
}

// Uses a fresh reply for each call, so no choice leaks from one case into the next. The result has
// two layers: an error for a refused reply, and inside it an optional that stays empty while the
// dump is unfinished. That is why callers check both before writing **walked.
Result<std::optional<uint64_t>> walkOne(const socketFlow& f, int family, const std::vector<uint8_t>& bytes) {
  socketDiagnosticReply reply(f, kUid, family);
  return reply.walk(bytes);
}

// Reads the request both through the kernel's structs and by raw offset, so a wrong byte order or
// a shifted field shows up even if the structs alone would hide it.
TEST(SocketDiagnosticRequest, IsTheDumpRequestForTheFlowsSourcePort) {
  auto tcp = socketDiagnosticRequest(flow("10.0.0.2", 40000, "1.2.3.4", 443, IPPROTO_TCP), AF_INET);
  nlmsghdr header;
  inet_diag_req_v2 request;
  std::memcpy(&header, tcp.data(), sizeof header);
  std::memcpy(&request, tcp.data() + sizeof header, sizeof request);
  // 16 bytes of nlmsghdr and 56 of inet_diag_req_v2.
  EXPECT_EQ(header.nlmsg_len, 72u);
  EXPECT_EQ(header.nlmsg_type, 20);
  EXPECT_EQ(header.nlmsg_flags, 0x0301);
  EXPECT_EQ(header.nlmsg_seq, 1u);
  EXPECT_EQ(header.nlmsg_pid, 0u);
  EXPECT_EQ(request.sdiag_family, AF_INET);
  EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(request.idiag_ext, 0);
  // All state bits are set, so the request itself filters no socket out by its state.
  EXPECT_EQ(request.idiag_states, 0xFFFFFFFFu);
  // Ports travel high byte first: 40000 is 0x9C40, so byte 24 is 0x9C and byte 25 is 0x40; 443 is
  // 0x01BB, giving 0x01 and 0xBB.
  EXPECT_EQ(tcp[24], 40000 >> 8);
  EXPECT_EQ(tcp[25], 40000 & 0xFF);
  EXPECT_EQ(tcp[26], 443 >> 8);
  EXPECT_EQ(tcp[27], 443 & 0xFF);
  // Bytes 28 to 63 hold both addresses and the interface. They stay zero even though the flow has
  // addresses, so choosing by address is left to the walk over the reply.
  for (size_t i = 28; i < 64; ++i) EXPECT_EQ(tcp[i], 0) << i;
  // The last eight bytes are the socket cookie, all ones for no cookie.
  for (size_t i = 64; i < 72; ++i) EXPECT_EQ(tcp[i], 0xFF) << i;

  // UDP asks for every remote port: unconnected sockets have none.
  auto udp = socketDiagnosticRequest(flow("fd00::2", 5353, "fd00::1", 53, IPPROTO_UDP), AF_INET6);
  // The request body starts right after the 16-byte header, with the family at 16 and the protocol
  // at 17.
  EXPECT_EQ(udp[16], AF_INET6);
  EXPECT_EQ(udp[17], IPPROTO_UDP);
  EXPECT_EQ(udp[26], 0);
  EXPECT_EQ(udp[27], 0);
}

// Unlike the dump request, this one carries the flow's addresses as well as its ports, and it
// takes no family argument: the family has to follow from the flow.
TEST(ConnectedSocketRequest, AsksForTheOneSocketOnTheFlowsAddresses) {
  auto v4 = connectedSocketRequest(flow("10.0.0.2", 40000, "1.2.3.4", 443, IPPROTO_TCP));
  nlmsghdr header;
  inet_diag_req_v2 request;
  std::memcpy(&header, v4.data(), sizeof header);
  std::memcpy(&request, v4.data() + sizeof header, sizeof request);
  EXPECT_EQ(header.nlmsg_len, 72u);
  EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);  // no dump
  EXPECT_EQ(request.sdiag_family, AF_INET);
  EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(request.idiag_states, 0xFFFFFFFFu);
  EXPECT_EQ(ntohs(request.id.idiag_sport), 40000);
  EXPECT_EQ(ntohs(request.id.idiag_dport), 443);
  // inet_addr already returns network byte order, so the words compare without conversion.
  EXPECT_EQ(request.id.idiag_src[0], inet_addr("10.0.0.2"));
  EXPECT_EQ(request.id.idiag_dst[0], inet_addr("1.2.3.4"));
  EXPECT_EQ(request.id.idiag_if, 0u);
  EXPECT_EQ(request.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(request.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);

  // The same function given IPv6 addresses must switch family and fill all 16 address bytes, not
  // just the first word.
  auto v6 = connectedSocketRequest(flow("fd00::2", 40000, "fd00::1", 443, IPPROTO_TCP));
  std::memcpy(&request, v6.data() + sizeof header, sizeof request);
  EXPECT_EQ(request.sdiag_family, AF_INET6);
  in6_addr src;
  inet_pton(AF_INET6, "fd00::2", &src);
  EXPECT_EQ(std::memcmp(request.id.idiag_src, &src, 16), 0);
}

// An IPv4 address sits in the first four bytes and whatever follows is ignored, as the 0xAA, 0xBB
// tail shows. In the IPv6 rows, ten zero bytes and FF FF mark a mapped address, which comes back
// as plain IPv4; the last row has FF FE there and stays IPv6.
TEST(DiagnosticAddress, DecodesByFamilyAndUnmapsIpv4) {
  struct Case {
    int family;
    std::array<uint8_t, 16> bytes;
    std::string address;
  };
  const Case cases[] = {
      {AF_INET, {192, 168, 1, 9, 0xAA, 0xBB}, "192.168.1.9"},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, "127.0.0.1"},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {AF_INET6, {}, "::"},
      {AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 1, 2, 3, 4}, "fd00::fffe:102:304"},
  };
  for (const auto& c : cases) {
    const netaddr::Address address = diagnosticAddress(c.bytes, c.family);
    EXPECT_EQ(address.text(), c.address);
    // A colon in the expected text marks an IPv6 result, so the table needs no column for it.
    EXPECT_EQ(address.is4(), c.address.find(':') == std::string::npos) << c.address;
  }
}

// The scores the rows rely on are 4 for connected on the exact local address, 3 for connected on
// the wildcard, 2 for unconnected on the exact address and 1 for unconnected on the wildcard. For
// TCP an unconnected socket does not count.
TEST(SocketDiagnosticReply, ScoresConnectedAboveUnconnectedAndExactAboveWildcard) {
  const auto tcp = flow("10.0.0.2", 40000, "1.2.3.4", 443, IPPROTO_TCP);
  const auto udp = flow("10.0.0.2", 5000, "1.2.3.4", 53, IPPROTO_UDP);
  struct Case {
    const char* what;
    socketFlow flow;
    std::vector<Record> records;
    // The expected answer; 0 means the dump ended without a matching socket, which is a result and
    // not an error.
    uint64_t inode;
  };
  // In the last row inodes 28 and 29 tie at 1, then inode 30 scores 4 and wins, so a tie may not
  // be reported before the dump has ended. Two records with one inode are the same socket and no
  // tie.
  const Case cases[] = {
      {"connected TCP", tcp, {{"10.0.0.2", 40000, "1.2.3.4", 443, 11}}, 11},
      {"TCP listener on the port is no match", tcp, {{"0.0.0.0", 40000, "0.0.0.0", 0, 12}}, 0},
      {"TCP with another remote port", tcp, {{"10.0.0.2", 40000, "1.2.3.4", 444, 13}}, 0},
      {"TCP with another local address", tcp, {{"10.0.0.3", 40000, "1.2.3.4", 443, 14}}, 0},
      {"another source port", tcp, {{"10.0.0.2", 40001, "1.2.3.4", 443, 15}}, 0},
      {"another user", tcp, {{"10.0.0.2", 40000, "1.2.3.4", 443, 16, kUid + 1}}, 0},
      {"inode 0 (time-wait)", tcp, {{"10.0.0.2", 40000, "1.2.3.4", 443, 0}}, 0},
      {"exact unconnected beats wildcard (2 over 1)",
       udp,
       {{"0.0.0.0", 5000, "0.0.0.0", 0, 21}, {"10.0.0.2", 5000, "0.0.0.0", 0, 22}},
       22},
      {"exact unconnected beats wildcard, other order",
       udp,
       {{"10.0.0.2", 5000, "0.0.0.0", 0, 22}, {"0.0.0.0", 5000, "0.0.0.0", 0, 21}},
       22},
      {"connected wildcard beats exact unconnected (3 over 2)",
       udp,
       {{"10.0.0.2", 5000, "0.0.0.0", 0, 22}, {"0.0.0.0", 5000, "1.2.3.4", 53, 23}},
       23},
      {"connected exact beats connected wildcard (4 over 3)",
       udp,
       {{"10.0.0.2", 5000, "1.2.3.4", 53, 24}, {"0.0.0.0", 5000, "1.2.3.4", 53, 23}},
       24},
      {"UDP connected elsewhere is no match", udp, {{"10.0.0.2", 5000, "5.6.7.8", 53, 25}}, 0},
      {"UDP with a remote port but no remote address", udp, {{"10.0.0.2", 5000, "0.0.0.0", 53, 26}}, 0},
      {"the same inode twice is no tie",
       udp,
       {{"0.0.0.0", 5000, "0.0.0.0", 0, 27}, {"0.0.0.0", 5000, "0.0.0.0", 0, 27}},
       27},
      {"a tie below a better socket is settled by it",
       udp,
       {{"0.0.0.0", 5000, "0.0.0.0", 0, 28}, {"0.0.0.0", 5000, "0.0.0.0", 0, 29}, {"10.0.0.2", 5000, "1.2.3.4", 53, 30}},
       30},
  };
  for (const auto& c : cases) {
    auto walked = walkOne(c.flow, AF_INET, datagram(c.records, AF_INET));
    ASSERT_TRUE(walked.ok()) << c.what << ": " << walked.error().text();
    ASSERT_TRUE(walked->has_value()) << c.what;
    EXPECT_EQ(**walked, c.inode) << c.what;
  }
}

// In the second case inodes 33 and 34 both score 2 with a 1 between them; the weaker record must
// not make the walk forget the best score. A tie gives an error, unlike no match, which gives
// inode 0.
TEST(SocketDiagnosticReply, TiedBestScoresAreAmbiguous) {
  const auto udp = flow("10.0.0.2", 5000, "1.2.3.4", 53, IPPROTO_UDP);
  const std::vector<std::vector<Record>> cases = {
      {{"0.0.0.0", 5000, "0.0.0.0", 0, 31}, {"0.0.0.0", 5000, "0.0.0.0", 0, 32}},
      {{"10.0.0.2", 5000, "0.0.0.0", 0, 33}, {"0.0.0.0", 5000, "0.0.0.0", 0, 31}, {"10.0.0.2", 5000, "0.0.0.0", 0, 34}},
  };
  for (const auto& records : cases) {
    auto walked = walkOne(udp, AF_INET, datagram(records, AF_INET));
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().text(), "ambiguous local socket");
  }
}

// An IPv4 flow can belong to a socket of the IPv6 family, so the records' addresses must be
// unmapped before comparing, and "::" has to count as a wildcard for it too.
TEST(SocketDiagnosticReply, MatchesIpv4FlowsOnMappedAndWildcardIpv6Sockets) {
  const auto tcp = flow("127.0.0.1", 40000, "127.0.0.1", 8080, IPPROTO_TCP);
  auto mapped = walkOne(tcp, AF_INET6, datagram({{"::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 8080, 41}}, AF_INET6));
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(**mapped, 41u);

  const auto udp = flow("127.0.0.1", 5000, "127.0.0.2", 53, IPPROTO_UDP);
  auto wildcard = walkOne(udp, AF_INET6, datagram({{"::", 5000, "::", 0, 42}}, AF_INET6));
  ASSERT_TRUE(wildcard.ok());
  EXPECT_EQ(**wildcard, 42u);

  // An IPv6 record of the same numbers in another form is not the flow.
  auto other = walkOne(tcp, AF_INET6, datagram({{"::1", 40000, "::1", 8080, 43}}, AF_INET6));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(**other, 0u);
}

// One reply object takes several datagrams. Inode 51 scores 1 in the first, 52 scores 2 in the
// second and replaces it, and the end message, with no record of its own, releases the answer.
TEST(SocketDiagnosticReply, CarriesTheChoiceAcrossDatagramsUntilDone) {
  const auto udp = flow("10.0.0.2", 5000, "1.2.3.4", 53, IPPROTO_UDP);
  socketDiagnosticReply reply(udp, kUid, AF_INET);
  auto first = reply.walk(datagram({{"0.0.0.0", 5000, "0.0.0.0", 0, 51}}, AF_INET, false));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  auto second = reply.walk(datagram({{"10.0.0.2", 5000, "0.0.0.0", 0, 52}}, AF_INET, false));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  auto last = reply.walk(done());
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ(**last, 52u);
}

TEST(SocketDiagnosticReply, RefusesMalformedReplies) {
  const auto tcp = flow("10.0.0.2", 40000, "1.2.3.4", 443, IPPROTO_TCP);
  auto good = datagram({{"10.0.0.2", 40000, "1.2.3.4", 443, 61}}, AF_INET, false);
  // The length is the first field of nlmsghdr, so overwriting the first four bytes changes it. The
  // bytes come in by value, so the caller's message stays intact.
  auto withLength = [](std::vector<uint8_t> bytes, uint32_t length) {
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
  };
  nlmsgerr err{};
  err.error = -EINVAL;
  std::vector<uint8_t> errPayload(sizeof err);
  std::memcpy(errPayload.data(), &err, sizeof err);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // 15 is one less than a header, and a length of 0 would never move the walk forward. The good
  // record is 88 bytes, so the third row claims 89 with 88 present.
  const Case cases[] = {
      {"length below a header", withLength(done(), 15), "invalid socket diagnostic response"},
      {"length 0", withLength(done(), 0), "invalid socket diagnostic response"},
      {"length past the datagram", withLength(good, static_cast<uint32_t>(good.size() + 1)),
       "invalid socket diagnostic response"},
      {"error message", message(NLMSG_ERROR, errPayload), "socket diagnostic failed"},
  };
  for (const auto& c : cases) {
    auto walked = walkOne(tcp, AF_INET, c.bytes);
    ASSERT_FALSE(walked.ok()) << c.what;
    EXPECT_EQ(walked.error().text(), c.text) << c.what;
  }
}

// Skipping has to step over exactly one message each time; the match is placed last, so it is
// found just when the walk stayed aligned through the short record of 16 + 40 = 56 bytes and the
// bare header.
TEST(SocketDiagnosticReply, SkipsShortAndForeignMessagesAndTrailingBytes) {
  const auto tcp = flow("10.0.0.2", 40000, "1.2.3.4", 443, IPPROTO_TCP);
  // A record cut below 88 bytes, a message of another type, then the match.
  auto shortRecord = message(SOCK_DIAG_BY_FAMILY, std::vector<uint8_t>(40, 0));
  auto noop = message(NLMSG_NOOP, {});
  auto rest = datagram({{"10.0.0.2", 40000, "1.2.3.4", 443, 71}}, AF_INET, false);
  std::vector<uint8_t> bytes;
  for (const auto* part : {&shortRecord, &noop, &rest}) bytes.insert(bytes.end(), part->begin(), part->end());
  bytes.insert(bytes.end(), 15, 0xEE);  // less than a header: ignored
  socketDiagnosticReply reply(tcp, kUid, AF_INET);
  auto walked = reply.walk(bytes);
  ASSERT_TRUE(walked.ok());
  // The trailing bytes neither fail the walk nor end it; the match is held until the end message
  // arrives in the next call.
  EXPECT_FALSE(walked->has_value());
  auto finished = reply.walk(done());
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(**finished, 71u);
}

}  // namespace
}  // namespace velnor
