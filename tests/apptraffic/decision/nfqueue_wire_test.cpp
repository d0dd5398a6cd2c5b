// The queue's messages on crafted bytes: what is sent, how acknowledgements
// and packet messages are walked, and which verdict each packet gets.
#include "apptraffic/decision/nfqueue_wire.h"

#include "apptraffic/decision/packet.h"
#include "tests/support/packet_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using Bytes = std::vector<uint8_t>;

// Netlink keeps its own header fields in the machine's byte order, so the value is copied as it
// lies in memory. On a little-endian machine the type 0x0300 goes out as 00 03. memcpy is used
// because the end of the vector need not be aligned for a wider store.
void append16(Bytes& out, uint16_t v) {
  const size_t at = out.size();
  out.resize(at + 2);
  std::memcpy(out.data() + at, &v, 2);
}
void append32(Bytes& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &v, 4);
}
// Values inside the queue's attributes are in network byte order, so they are built here and not
// with append32. The mark 0x01020304 gives 01 02 03 04 on every machine.
Bytes big32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

struct Attr {
  uint16_t type;
  Bytes payload;
  // A non-zero value goes into the attribute header as it stands, which lets a case claim a length
  // that its payload does not have. A claimed length of 0 can't be expressed this way.
  uint16_t length = 0;  // 0: header plus payload
};

// The payload is 4 + 2 + 1 = 7 bytes, so the attribute's length is 11 and message() pads it to 12.
// Tests that compute offsets into a datagram count those 12 bytes.
Attr packetHeader(uint32_t id) {
  Bytes p = big32(id);
  p.insert(p.end(), {0x08, 0x00, 3});  // hw protocol, hook
  return {1, p};
}
Attr mark(uint32_t m) { return {3, big32(m)}; }
Attr payload(const std::string& bytes) { return {10, Bytes(bytes.begin(), bytes.end())}; }
// The length the packet had before it was cut. A value that differs from the payload's size tells
// the code under test that bytes are missing.
Attr capLength(uint32_t n) { return {13, big32(n)}; }
Attr uid(uint32_t u) { return {16, big32(u)}; }

// One netlink message: header, nfgenmsg, attributes each padded to 4 bytes.
Bytes message(const std::vector<Attr>& attrs, uint16_t type = 0x0300, std::optional<uint32_t> length = {},
              uint32_t sequence = 0) {
  Bytes body = {0, 0, 0x01, 0x2c};  // AF_UNSPEC, version 0, queue 300
  for (const Attr& a : attrs) {
    // The length covers the 4-byte header and the payload but not the padding: "abc" gives 7,
    // while the next attribute starts 8 bytes on. An overriding length changes this number alone,
    // and the payload bytes still follow.
    append16(body, a.length ? a.length : static_cast<uint16_t>(4 + a.payload.size()));
    append16(body, a.type);
    body.insert(body.end(), a.payload.begin(), a.payload.end());
    // Rounds up to the next multiple of four, so 15 bytes become 16. The body follows a 16-byte
    // header, so what is aligned in the body is aligned in the message too.
    body.resize((body.size() + 3) & ~size_t{3}, 0);
  }
  Bytes out;
  // The default is the true size, 16 bytes of header plus the padded body. An override leaves the
  // buffer as it is, so a message can claim fewer or more bytes than it has.
  append32(out, length.value_or(static_cast<uint32_t>(16 + body.size())));
  append16(out, type);
  append16(out, 0);
  append32(out, sequence);
  append32(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Adds no padding of its own. What message() and ack() build by default is a multiple of four
// bytes long, so the next part starts where a walk over aligned messages looks for it.
Bytes join(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The total of 40 is 16 for the netlink header, 4 for nfgenmsg, 12 for the verdict and 8 for the
// mark. Host-order fields such as 40, 0, 0, 0 are spelled out for a little-endian machine, while
// the id, verdict and mark are big-endian.
TEST(NetfilterQueueWire, VerdictCarriesTheMarkAlways) {
  const auto bytes = queueVerdictMessage(300, 0x01020304, 1, 7);
  const Bytes expected = {
      40, 0, 0, 0,  0x01, 0x03,  0x01, 0x00,  0, 0, 0, 0,  0, 0, 0, 0,  // nlmsghdr: request, no ack
      0, 0, 0x01, 0x2c,                                                  // nfgenmsg, queue 300
      12, 0, 2, 0,  0, 0, 0, 1,  0x01, 0x02, 0x03, 0x04,                 // NFQA_VERDICT_HDR accept, id
      8, 0, 3, 0,  0, 0, 0, 7};                                          // NFQA_MARK 7
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
}

TEST(NetfilterQueueWire, ConfigurationMessagesBindAndSetParameters) {
  const Bytes bind = queueConfigMessage(300, 1, queueBindAttributes());
  const Bytes expectedBind = {
      28, 0, 0, 0,  0x02, 0x03,  0x05, 0x00,  1, 0, 0, 0,  0, 0, 0, 0,  // request + ack, sequence 1
      0, 0, 0x01, 0x2c,
      8, 0, 1, 0,  1, 0, 0, 0};  // NFQA_CFG_CMD bind, any family
  EXPECT_EQ(bind, expectedBind);

  // The parameter attribute keeps its real length of 9 but takes 12 bytes, so the message is 16 +
  // 4 + 12 + 3 * 8 = 56 long. The mask names the flags to change and the flags give their values:
  // 13 is 1 + 4 + 8 and 9 is 1 + 8, so the GSO bit (4) is named and turned off.
  const Bytes params = queueConfigMessage(300, 2, queueParameterAttributes());
  const Bytes expectedParams = {
      56, 0, 0, 0,  0x02, 0x03,  0x05, 0x00,  2, 0, 0, 0,  0, 0, 0, 0,
      0, 0, 0x01, 0x2c,
      9, 0, 2, 0,  0, 0, 0xff, 0xff,  2, 0, 0, 0,  // NFQA_CFG_PARAMS 65535, copy packet, padded
      8, 0, 3, 0,  0, 0, 0x10, 0x00,                // NFQA_CFG_QUEUE_MAXLEN 4096
      8, 0, 4, 0,  0, 0, 0, 13,                     // NFQA_CFG_MASK fail-open | GSO | uid/gid
      8, 0, 5, 0,  0, 0, 0, 9};                     // NFQA_CFG_FLAGS fail-open | uid/gid
  EXPECT_EQ(params, expectedParams);
}

// Builds 36 bytes: a 16-byte header, the 4-byte code and a 16-byte echoed header. The code is a
// negated errno, or 0 for success. The length argument changes the claimed size and leaves the
// bytes alone.
Bytes ack(uint32_t sequence, int32_t code, std::optional<uint32_t> length = {}) {
  Bytes out;
  append32(out, length.value_or(36));
  append16(out, 2);  // NLMSG_ERROR
  append16(out, 0x100);
  append32(out, sequence);
  append32(out, 0);
  append32(out, static_cast<uint32_t>(code));
  // The echoed header stays zero, so the sequence number in the outer header is the one place
  // where the awaited 9 can be found.
  out.resize(36, 0);  // the echoed request header
  return out;
}

struct AckCase {
  const char* name;
  Bytes datagram;
  // No value means that the walk must succeed.
  std::optional<std::string> error;
};

// The walk looks for the answer to sequence 9 and passes over other sequences and other message
// types. Reaching the end without it is "missing", and a message with an impossible length before
// it is "invalid". Once the answer is found, what follows no longer matters.
TEST(NetfilterQueueWire, AcknowledgementWalk) {
  const std::string missing = "missing netfilter acknowledgement";
  const std::string invalid = "invalid netfilter acknowledgement";
  // It carries the awaited sequence 9, so the lack of a code is what keeps it from being the
  // answer. The walk has to go on to the acknowledgement behind it.
  Bytes shortError;  // an NLMSG_ERROR without room for the code
  append32(shortError, 16);
  append16(shortError, 2);
  append16(shortError, 0);
  append32(shortError, 9);
  append32(shortError, 0);
  // The reported number is the negated code, so -4000 reads "errno 4000" and a positive 5 reads
  // "errno -5". Fifteen bytes are one short of a header and end the walk quietly, while a claimed
  // length of 12 (below 16) or 40 (past the 36 bytes present) is an error.
  const std::vector<AckCase> cases = {
      {"success", ack(9, 0), std::nullopt},
      {"not permitted", ack(9, -1), "netfilter configuration: operation not permitted"},
      {"busy", ack(9, -EBUSY), "netfilter configuration: device or resource busy"},
      {"unknown code", ack(9, -4000), "netfilter configuration: errno 4000"},
      {"positive code", ack(9, 5), "netfilter configuration: errno -5"},
      {"other sequence only", ack(8, -1), missing},
      {"after a stale one", join({ack(8, -1), ack(9, 0)}), std::nullopt},
      {"after a packet message", join({message({packetHeader(1)}, 0x0300, {}, 9), ack(9, -EINVAL)}),
       "netfilter configuration: invalid argument"},
      {"too short for a code", join({shortError, ack(9, -1)}), "netfilter configuration: operation not permitted"},
      {"empty", {}, missing},
      {"fewer bytes than a header", Bytes(15, 0), missing},
      {"length below a header", ack(9, 0, 12), invalid},
      {"length past the datagram", ack(9, 0, 40), invalid},
      {"broken after the answer is fine", join({ack(9, 0), Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       std::nullopt},
      {"broken before the answer", join({Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ack(9, 0)}), invalid},
  };
  for (const AckCase& c : cases) {
    const Outcome walked = walkQueueAcknowledgement(c.datagram, 9);
    if (c.error) {
      ASSERT_FALSE(walked.ok()) << c.name;
      EXPECT_EQ(walked.error().text(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(walked.ok()) << c.name << ": " << (walked.ok() ? "" : walked.error().text());
    }
  }
}

// The first letter is lowered unless it belongs to an acronym. Numbers without a text of their
// own, 0 included, fall back to "errno" and the number.
TEST(NetfilterQueueWire, SystemErrorTextsAreLowercaseAndLocaleFree) {
  EXPECT_EQ(systemErrorText(EPERM), "operation not permitted");
  EXPECT_EQ(systemErrorText(EAGAIN), "resource temporarily unavailable");
  EXPECT_EQ(systemErrorText(EIO), "input/output error");
  EXPECT_EQ(systemErrorText(ENOBUFS), "no buffer space available");
  EXPECT_EQ(systemErrorText(EDOTDOT), "RFS specific error");  // an acronym keeps its case
  EXPECT_EQ(systemErrorText(0), "errno 0");
  EXPECT_EQ(systemErrorText(100000), "errno 100000");
}

// What the handler was asked and what went back to the kernel.
struct Call {
  // A copy of the bytes, because the span given to the handler points into the datagram.
  std::string packet;
  uint32_t mark;
  uint32_t uid;
  // Tells a packet of uid 0 from one without a uid attribute, since both report the number 0.
  bool uidPresent;
  bool operator==(const Call&) const = default;
};
// Verdict 0 drops the packet and 1 accepts it.
struct Sent {
  uint32_t id;
  uint32_t verdict;
  uint32_t mark;
  bool operator==(const Sent&) const = default;
};

// The two lists can differ in length. A packet dropped without asking has a verdict but no call,
// and a verdict that could not be sent leaves a call but no entry in sent.
struct Answered {
  queueDatagramEnd end;
  std::vector<Call> calls;
  std::vector<Sent> sent;
};

// The handler accepts with `reply`, or with the packet's own mark.
Answered answer(const Bytes& datagram, uint32_t senderPort = 0, std::optional<QueueVerdict> reply = {},
                size_t sendFailsAt = SIZE_MAX) {
  Answered a;
  const PacketHandler handler = [&](std::span<const uint8_t> packet, uint32_t m, uint32_t u, bool present) {
    a.calls.push_back({std::string(packet.begin(), packet.end()), m, u, present});
    return reply.value_or(QueueVerdict{1, m});
  };
  const std::function<bool(uint32_t, QueueVerdict)> send = [&](uint32_t id, QueueVerdict v) {
    // Compares with the number of verdicts sent so far: 0 fails the first one, and the default
    // SIZE_MAX is out of reach. A failed send leaves no entry.
    if (a.sent.size() == sendFailsAt) return false;
    a.sent.push_back({id, v.verdict, v.mark});
    return true;
  };
  a.end = answerQueueDatagram(datagram, senderPort, handler, send);
  return a;
}

struct PacketCase {
  const char* name;
  Bytes datagram;
  std::vector<Call> calls;
  std::vector<Sent> sent;
  // Rows leave this out unless the datagram breaks off in a bad message.
  queueDatagramEnd end = queueDatagramEnd::answered;
};

TEST(NetfilterQueueWire, PacketMessagesAndTheirVerdicts) {
  using E = queueDatagramEnd;
  Attr longMark = mark(5);
  longMark.payload.push_back(0);  // 9 bytes: not a mark
  Attr flaggedMark = mark(11);
  flaggedMark.type |= 0x8000;  // NLA_F_NESTED is masked off
  // Six bytes, one fewer than packetHeader makes. The id 4 could be read from them, but the
  // attribute has to count as absent, and without an id there is no packet to give a verdict on.
  Attr shortHeader = {1, {0, 0, 0, 4, 0, 0}};
  // The claimed 200 bytes run past the message, so reading stops there. The id and mark read
  // before it still count, and the packet is dropped with its mark because no payload was found.
  Attr overlong = payload("zz");
  overlong.length = 200;
  // A length of 2 is smaller than the 4-byte attribute header. Reading must stop, so the good
  // payload behind it is not used and the packet is dropped.
  Attr tiny = {10, {}, 2};

  // A message needs 16 + 4 = 20 bytes for its headers, which is why a claimed 19 is truncated. The
  // one claiming 64 has 20 + 12 + 8 = 40 bytes. A verdict sent before the bad message stands, and
  // a tail of 15 bytes is ignored because it can't hold a header.
  const std::vector<PacketCase> cases = {
      {"whole packet goes to the handler",
       message({packetHeader(5), mark(7), payload("abc"), uid(1000)}),
       {{"abc", 7, 1000, true}},
       {{5, 1, 7}}},
      {"no uid", message({packetHeader(5), payload("abc")}), {{"abc", 0, 0, false}}, {{5, 1, 0}}},
      {"uid 0 is present", message({packetHeader(5), payload("abc"), uid(0)}), {{"abc", 0, 0, true}}, {{5, 1, 0}}},
      {"no packet header: no verdict", message({mark(7), payload("abc")}), {}, {}},
      {"packet header too short: no verdict", message({shortHeader, payload("abc")}), {}, {}},
      {"cap length differs: dropped with its mark",
       message({packetHeader(6), mark(7), payload("abcd"), capLength(1500)}),
       {},
       {{6, 0, 7}}},
      {"cap length equal to the payload", message({packetHeader(6), payload("abcd"), capLength(4)}),
       {{"abcd", 0, 0, false}},
       {{6, 1, 0}}},
      {"empty payload: dropped", message({packetHeader(6), mark(3), payload("")}), {}, {{6, 0, 3}}},
      {"no payload: dropped", message({packetHeader(6)}), {}, {{6, 0, 0}}},
      {"last of duplicates wins",
       message({packetHeader(1), packetHeader(2), mark(3), mark(4), payload("a"), payload("bc"), uid(5), uid(6)}),
       {{"bc", 4, 6, true}},
       {{2, 1, 4}}},
      {"duplicate cap length, last equal", message({packetHeader(1), capLength(9), payload("ab"), capLength(2)}),
       {{"ab", 0, 0, false}},
       {{1, 1, 0}}},
      {"mark of the wrong length is ignored", message({packetHeader(1), longMark, payload("a")}),
       {{"a", 0, 0, false}},
       {{1, 1, 0}}},
      {"flag bits of the type are masked", message({packetHeader(1), flaggedMark, payload("a")}),
       {{"a", 11, 0, false}},
       {{1, 1, 11}}},
      {"unknown attributes are skipped", message({{99, {1, 2, 3}}, packetHeader(1), {2, {9, 9}}, payload("a")}),
       {{"a", 0, 0, false}},
       {{1, 1, 0}}},
      {"attribute past the message ends reading",
       message({packetHeader(1), mark(7), overlong}),
       {},
       {{1, 0, 7}}},
      {"attribute shorter than its header ends reading", message({packetHeader(1), tiny, payload("a")}), {}, {{1, 0, 0}}},
      {"two packets answered in order",
       join({message({packetHeader(1), payload("a")}), message({packetHeader(2), mark(9), payload("b")})}),
       {{"a", 0, 0, false}, {"b", 9, 0, false}},
       {{1, 1, 0}, {2, 1, 9}}},
      {"other message types are skipped",
       join({message({packetHeader(1), payload("a")}, 0x0302), message({packetHeader(2), payload("b")})}),
       {{"b", 0, 0, false}},
       {{2, 1, 0}}},
      {"message shorter than its headers", message({}, 0x0300, 19), {}, {}, E::truncated},
      {"message past the datagram", message({packetHeader(1), payload("a")}, 0x0300, 64), {}, {}, E::truncated},
      {"truncated after an answered packet",
       join({message({packetHeader(1), payload("a")}), message({packetHeader(2), payload("b")}, 0x0300, 4)}),
       {{"a", 0, 0, false}},
       {{1, 1, 0}},
       E::truncated},
      {"trailing bytes shorter than a header", join({message({packetHeader(1), payload("a")}), Bytes(15, 0xff)}),
       {{"a", 0, 0, false}},
       {{1, 1, 0}}},
      {"empty datagram", {}, {}, {}},
  };
  for (const PacketCase& c : cases) {
    const Answered a = answer(c.datagram);
    EXPECT_EQ(a.end, c.end) << c.name;
    EXPECT_EQ(a.calls, c.calls) << c.name;
    EXPECT_EQ(a.sent, c.sent) << c.name;
  }
}

// The packet's mark is 7, yet 0 and 0x2a are what must be sent: the handler's mark replaces the
// packet's and is not merged with it.
TEST(NetfilterQueueWire, HandlerVerdictAndMarkAreSentAsGiven) {
  const Bytes datagram = message({packetHeader(8), mark(7), payload("x")});
  EXPECT_EQ(answer(datagram, 0, QueueVerdict{0, 0}).sent, (std::vector<Sent>{{8, 0, 0}}));
  EXPECT_EQ(answer(datagram, 0, QueueVerdict{1, 0x2a}).sent, (std::vector<Sent>{{8, 1, 0x2a}}));
}

// The kernel sends from netlink port 0, so 4242 is some other process. Its datagram is passed over
// without a call or a verdict and still ends as answered.
TEST(NetfilterQueueWire, IgnoresDatagramsNotFromTheKernel) {
  const Answered a = answer(message({packetHeader(1), payload("a")}), 4242);
  EXPECT_EQ(a.end, queueDatagramEnd::answered);
  EXPECT_TRUE(a.calls.empty());
  EXPECT_TRUE(a.sent.empty());
}

TEST(NetfilterQueueWire, StopsAtTheFirstVerdictThatCannotBeSent) {
  const Bytes datagram = join({message({packetHeader(1), payload("a")}), message({packetHeader(2), payload("b")})});
  // The first send fails. The handler has already judged packet 1 by then, and packet 2 must not
  // reach it, hence one call and no verdict sent.
  const Answered a = answer(datagram, 0, {}, 0);
  EXPECT_EQ(a.end, queueDatagramEnd::verdictFailed);
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_TRUE(a.sent.empty());
}

// Comparing addresses shows that the handler gets a view into the datagram and not a copy, so the
// view is good only while the datagram lives.
TEST(NetfilterQueueWire, HandlerViewIsThePayloadInPlace) {
  const Bytes datagram = message({packetHeader(1), payload("hello")});
  const uint8_t* seen = nullptr;
  const PacketHandler handler = [&](std::span<const uint8_t> packet, uint32_t, uint32_t, bool) {
    seen = packet.data();
    return QueueVerdict{1, 0};
  };
  const std::function<bool(uint32_t, QueueVerdict)> send = [](uint32_t, QueueVerdict) { return true; };
  (void)answerQueueDatagram(datagram, 0, handler, send);
  // header 20, packet header attribute 12, payload attribute header 4
  EXPECT_EQ(seen, datagram.data() + 36);
}

// Loopback's 64 KiB MTU lets TCP and UDP send packets longer than the
// kernel ever copies; they must be judged as the same flow, not dropped.
TEST(NetfilterQueueWire, PacketsCutAtTheKernelsCopyLimitAreJudgedByTheirHeaders) {
  struct Case {
    const char* name;
    test::PacketFields fields;
  };
  // Builds the packet description from the header sizes. IPv4 TCP gets 65535 - 20 - 20 = 65495
  // payload bytes and IPv6 UDP 65536 - 40 - 8 = 65488. IPv4 stops at 65535 because its total
  // length field has 16 bits and counts the header.
  auto fields = [](const char* source, const char* destination, uint8_t protocol, size_t ipHeader) {
    test::PacketFields f;
    f.source = source;
    f.destination = destination;
    f.protocol = protocol;
    f.tcpFlags = 0x10;  // ACK
    // The longest each family sends over loopback.
    f.payload = (ipHeader == 20 ? 65535 : 65536) - ipHeader - (protocol == 6 ? 20 : 8);
    return f;
  };
  const std::vector<Case> cases = {
      {"IPv4 TCP", fields("198.51.100.1", "198.51.100.1", 6, 20)},
      {"IPv4 UDP", fields("198.51.100.1", "198.51.100.2", 17, 20)},
      {"IPv6 TCP", fields("2001:db8::1", "2001:db8::1", 6, 40)},
      {"IPv6 UDP", fields("2001:db8::1", "2001:db8::2", 17, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> whole = test::buildPacket(c.fields);
    // The uncut packet gives the reference: the cut one must yield the same flow key and TCP
    // flags.
    auto expected = parsePacket(whole);
    ASSERT_TRUE(expected.ok());
    const std::string cut(whole.begin(), whole.begin() + kKernelCopyLimit);
    // The reported length is that of the whole packet and so differs from the payload's, which
    // normally means a drop. A payload of exactly kKernelCopyLimit bytes is the exception. The
    // attribute's 16-bit length also counts its 4-byte header, so payload() can carry at most
    // 65531 bytes.
    const Answered a = answer(message({packetHeader(8), mark(3), payload(cut), capLength(whole.size())}));
    ASSERT_EQ(a.calls.size(), 1u);
    const std::string& seen = a.calls[0].packet;
    auto parsed = parsePacket(std::span(reinterpret_cast<const uint8_t*>(seen.data()), seen.size()));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->key, expected->key);
    EXPECT_EQ(parsed->tcpFlags, expected->tcpFlags);
    EXPECT_EQ(a.sent, (std::vector<Sent>{{8, 1, 3}}));
  }
  // Cut short of the kernel's limit (a smaller copy range): dropped unasked.
  const std::vector<uint8_t> small = test::buildPacket(fields("198.51.100.1", "198.51.100.1", 6, 20));
  // One thousand bytes of a 65535-byte packet: the headers are there, but the cut is not at the
  // kernel's limit, so the packet gets verdict 0 without a call.
  const Answered a = answer(message({packetHeader(9), payload(std::string(small.begin(), small.begin() + 1000)),
                                     capLength(small.size())}));
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(a.sent, (std::vector<Sent>{{9, 0, 0}}));
}

}  // namespace
}  // namespace velnor
