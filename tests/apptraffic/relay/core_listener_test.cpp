// Which listeners can take the relays' connection to the core, and whose
// they may be.
#include "apptraffic/relay/core_listener_linux.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <vector>

namespace velnor {
namespace {

constexpr uint16_t kPort = 10808;
// Uid 0 is root. Of the nonzero ids, only kDesktop is passed to the checks as the desktop user, so
// kOther stands for any third account.
constexpr uid_t kDesktop = 1000, kOther = 1001;

TcpListener v4(std::array<uint8_t, 4> a, uint16_t port, uid_t uid) {
  TcpListener l{AF_INET, {}, port, uid};
  std::copy(a.begin(), a.end(), l.address.begin());
  return l;
}

TcpListener v6(std::array<uint8_t, 16> a, uint16_t port, uid_t uid) { return {AF_INET6, a, port, uid}; }

const std::array<uint8_t, 16> kAny6{};
const std::array<uint8_t, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(CoreListenerTest, EveryListenerThatCanTakeTheConnectionMustBeRootsOrTheDesktopUsers) {
  struct Case {
    const char* name;
    std::vector<TcpListener> listeners;
    bool trusted;
  };
  const Case cases[] = {
      {"root on loopback", {v4({127, 0, 0, 1}, kPort, 0)}, true},
      {"desktop user on every address", {v4({0, 0, 0, 0}, kPort, kDesktop)}, true},
      {"desktop user on dual-stack any", {v6(kAny6, kPort, kDesktop)}, true},
      {"another user on loopback", {v4({127, 0, 0, 1}, kPort, kOther)}, false},
      {"another user on every address", {v4({0, 0, 0, 0}, kPort, kOther)}, false},
      {"another user on dual-stack any", {v6(kAny6, kPort, kOther)}, false},
      {"another user on the mapped loopback", {v6(kMapped, kPort, kOther)}, false},
      {"the core, and another user on any", {v4({127, 0, 0, 1}, kPort, kDesktop), v6(kAny6, kPort, kOther)}, false},
      {"others elsewhere do not matter",
       {v4({127, 0, 0, 1}, kPort, 0), v4({127, 0, 0, 1}, kPort + 1, kOther), v4({127, 0, 0, 2}, kPort, kOther),
        v6(kLoopback6, kPort, kOther)},
       true},
      {"nobody listens", {v4({127, 0, 0, 1}, kPort + 1, 0)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coreListenersTrusted(c.listeners, kPort, kDesktop), c.trusted);
  }
}

// Only a full socket at the core's end reports whose it is: one still in
// its handshake or in TIME_WAIT reports user 0, which must not pass for root.
TEST(CoreListenerTest, TheCoresEndTellsOnlyOnceItIsAFullSocket) {
  struct Case {
    const char* name;
    TcpPeer peer;
    // Empty means the socket cannot tell yet, which is different from false, a known foreign
    // owner.
    std::optional<bool> trusted;
  };
  // The state is decisive before the uid: a listener of kOther gives no answer rather than false,
  // while CLOSE_WAIT still names its owner.
  const Case cases[] = {
      {"root's", {TCP_ESTABLISHED, 0}, true},
      {"the desktop user's", {TCP_ESTABLISHED, kDesktop}, true},
      {"the desktop user's, closing", {TCP_CLOSE_WAIT, kDesktop}, true},
      {"another user's", {TCP_ESTABLISHED, kOther}, false},
      {"another user's, closing", {TCP_CLOSE_WAIT, kOther}, false},
      {"in its handshake", {TCP_SYN_RECV, 0}, std::nullopt},
      {"a request (TCP_NEW_SYN_RECV)", {12, 0}, std::nullopt},
      {"in TIME_WAIT", {TCP_TIME_WAIT, 0}, std::nullopt},
      {"a listener", {TCP_LISTEN, kOther}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corePeerTrusted(c.peer, kDesktop), c.trusted);
  }
}

}  // namespace
}  // namespace velnor
