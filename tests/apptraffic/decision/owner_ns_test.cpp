// Socket owner lookup against the real kernel: real sockets held by real
// processes of a test user, in a private network namespace.
#include "apptraffic/decision/owner_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/owner_recheck_linux.h"
#include "apptraffic/decision/proc_linux.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

using asio::ip::make_address;
namespace fs = std::filesystem;

constexpr uid_t kUser = 46501;
// Owns none of the sockets, so a lookup for this user must fail even when the flow itself exists.
constexpr uid_t kOtherUser = 46502;

// The links in /proc show resolved paths, so the fixture's path is resolved too. Otherwise a
// symbolic link on the way would make equal programs compare as different.
std::string holderBinary() { return fs::canonical(test::fixtureBinary("owner_holder")).string(); }

// Reads one line from `fd`, waiting at most 5 seconds for it.
std::string readLine(int fd) {
  std::string line;
  // Set once for the whole line, so bytes that trickle in can't stretch the wait. Each poll gets
  // just the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The check for time left comes first because poll takes a negative timeout as "wait forever".
    // On a timeout, an error or the end of the pipe the caller gets what was read so far, which
    // may be an empty or partial line.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    // Reads byte by byte so that nothing past the newline is taken from the pipe. Tests call this
    // again on the same descriptor for later lines such as "moved".
    if (::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

struct HeldSocket {
  // The number of the descriptor in the holder's process, not in this one.
  int fd = -1;
  uint64_t inode = 0;
  uint16_t port = 0;
  // The text that a socket's link under /proc/<pid>/fd shows: inode 1234 gives "socket:[1234]".
  std::string link() const { return "socket:[" + std::to_string(inode) + "]"; }
};

// A running owner_holder fixture.
struct Holder {
  test::Child process;
  // The read end of the fixture's standard output, kept after the start because some tests wait
  // for further lines.
  UniqueFd out;
  std::vector<HeldSocket> sockets;
  // Stays 0 unless the fixture reports a second process, whether forked or handed the descriptor.
  pid_t forked = 0;
  pid_t recorder = 0;  // the exited process that made the sockets
  pid_t pid() const { return process.pid(); }
};

// Returns once the fixture has printed "ready", so the sockets it reported exist by then. After a
// bad start the holder comes back with whatever was read, which is why tests check the number of
// sockets before using the first one.
Holder startHolder(uid_t uid, std::vector<std::string> args, const std::string& program = holderBinary()) {
  Holder holder;
  args.insert(args.begin(), program);
  test::SpawnOptions options;
  options.uid = uid;
  options.captureStdout = &holder.out;
  holder.process = test::spawn(args, options);
  for (;;) {
    std::string line = readLine(holder.out.get());
    if (line == "ready") break;
    if (line.starts_with("socket ")) {
      HeldSocket s;
      // sscanf needs variables of exactly the types its format names, and the fixed-width fields
      // of HeldSocket need not be those. A line such as "socket 3 81234 40000" fills the
      // descriptor, inode and port.
      unsigned long long inode = 0;
      unsigned port = 0;
      EXPECT_EQ(std::sscanf(line.c_str(), "socket %d %llu %u", &s.fd, &inode, &port), 3) << line;
      s.inode = inode;
      s.port = static_cast<uint16_t>(port);
      holder.sockets.push_back(s);
    } else if (line.starts_with("child ")) {
      holder.forked = std::stoi(line.substr(6));
    } else if (line.starts_with("recorder ")) {
      holder.recorder = std::stoi(line.substr(9));
    } else {
      // An empty line from a timeout lands here too, so a silent fixture ends the loop with a
      // failure and does not hang the test.
      ADD_FAILURE() << "holder did not start: \"" << line << "\"";
      break;
    }
  }
  return holder;
}

struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
};

// A root-owned TCP listener; its own and its accepted sockets belong to
// another user than the one looked up.
Listener listenTcp(const std::string& address) {
  Listener listener;
  asio::ip::address parsed = make_address(address);
  // Zeroed storage leaves the port at 0, so bind lets the kernel choose a free one.
  sockaddr_storage storage{};
  socklen_t length;
  if (parsed.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    auto bytes = parsed.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    length = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    auto bytes = parsed.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    length = sizeof *sin6;
  }
  // Close-on-exec keeps the listener out of the programs the tests spawn, so they hold just the
  // sockets they made or were given.
  listener.fd.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(listener.fd);
  EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  // Nothing here calls accept. The kernel completes connections into the backlog by itself, so a
  // holder's connect succeeds.
  EXPECT_EQ(::listen(listener.fd.get(), 64), 0);
  // getsockname reads this as the room available and overwrites it, so it goes back to the full
  // size first.
  length = sizeof storage;
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  listener.port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                     : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return listener;
}

// The parsed addresses are used unchecked, so the arguments must be valid address texts without
// brackets or a port.
socketFlow tcpFlow(const std::string& source, uint16_t sourcePort, const std::string& destination,
                   uint16_t destinationPort) {
  return {*netaddr::Address::parse(source), *netaddr::Address::parse(destination), sourcePort, destinationPort,
          IPPROTO_TCP};
}

socketFlow udpFlow(const std::string& source, uint16_t sourcePort, const std::string& destination = "127.0.0.2",
                   uint16_t destinationPort = 9) {
  return {*netaddr::Address::parse(source), *netaddr::Address::parse(destination), sourcePort, destinationPort,
          IPPROTO_UDP};
}

// Returns text because socketOwner keeps the start time as text. The word "unreadable" can't equal
// a number, so a process that has gone fails the comparison.
std::string startTimeOf(pid_t pid) {
  std::array<char, kProcTextSize> buffer;
  Result<std::string_view> start = readProcStat(pid, buffer);
  return start ? std::string(*start) : std::string("unreadable");
}

// The one of `pids` that a listing of /proc shows first.
pid_t firstInProcOrder(const std::vector<pid_t>& pids) {
  // The walk takes the first holder it meets, so the expected process is found by listing the same
  // directory and not by comparing numbers. Whole names are compared, so 12 does not match 123.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    for (pid_t pid : pids)
      if (name == std::to_string(pid)) return pid;
  }
  return 0;
}

class SocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::addTestUser(kUser);
    test::addTestUser(kOtherUser);
  }
};

// The flow has two ends on this machine: the client socket of the test user and root's end at the
// listener. The lookup has to take the one whose local port is the flow's source port and whose
// owner is the given user.
TEST_F(SocketOwnerTest, FindsTheOwnerOfConnectedTcpSockets) {
  struct Case {
    const char* listen;
    const char* connect;  // socket argument without the port
    const char* source;   // the flow's addresses as the packet shows them
    const char* destination;
  };
  const Case cases[] = {
      {"127.0.0.1", "tcp4:>127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "tcp6:>[::1]", "::1", "::1"},
  };
  for (const auto& c : cases) {
    Listener listener = listenTcp(c.listen);
    Holder holder = startHolder(kUser, {std::string(c.connect) + ":" + std::to_string(listener.port)});
    ASSERT_EQ(holder.sockets.size(), 1u);
    const HeldSocket& s = holder.sockets[0];

    Result<socketOwner> owner = findSocketOwner(tcpFlow(c.source, s.port, c.destination, listener.port), kUser);
    ASSERT_TRUE(owner.ok()) << c.connect << ": " << owner.error().text();
    EXPECT_EQ(owner->pid, holder.pid());
    EXPECT_EQ(owner->startTime, startTimeOf(holder.pid()));
    EXPECT_EQ(owner->executable, holderBinary());
    EXPECT_EQ(owner->fdPath, "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(s.fd));
    EXPECT_EQ(owner->link, s.link());
    EXPECT_TRUE(owner->valid());
    EXPECT_TRUE(owner->processValid());

    // The dump finds the same socket.
    const socketFlow flow = tcpFlow(c.source, s.port, c.destination, listener.port);
    // Asks by address family for the inode alone, which must be the one the holder read from its
    // own descriptor.
    Result<uint64_t> inode = socketInode(flow, kUser, flow.source.is4() ? AF_INET : AF_INET6);
    ASSERT_TRUE(inode.ok()) << inode.error().text();
    EXPECT_EQ(*inode, s.inode);

    // The same flow seen from the other user finds nothing.
    Result<socketOwner> other = findSocketOwner(tcpFlow(c.source, s.port, c.destination, listener.port), kOtherUser);
    // The address and port still match, so the user id is what rules the socket out.
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text(), "socket ownership unavailable");
  }
}

TEST_F(SocketOwnerTest, FindsADualStackSocketCarryingIpv4) {
  Listener listener = listenTcp("127.0.0.1");
  Holder tcp = startHolder(kUser, {"tcp6:>[::ffff:127.0.0.1]:" + std::to_string(listener.port)});
  ASSERT_EQ(tcp.sockets.size(), 1u);
  Result<socketOwner> tcpOwner = findSocketOwner(tcpFlow("127.0.0.1", tcp.sockets[0].port, "127.0.0.1", listener.port), kUser);
  ASSERT_TRUE(tcpOwner.ok()) << tcpOwner.error().text();
  EXPECT_EQ(tcpOwner->pid, tcp.pid());
  EXPECT_EQ(tcpOwner->link, tcp.sockets[0].link());

  Holder udp = startHolder(kUser, {"udp6:[::]:0"});
  ASSERT_EQ(udp.sockets.size(), 1u);
  Result<socketOwner> udpOwner = findSocketOwner(udpFlow("127.0.0.1", udp.sockets[0].port), kUser);
  ASSERT_TRUE(udpOwner.ok()) << udpOwner.error().text();
  EXPECT_EQ(udpOwner->pid, udp.pid());
  EXPECT_EQ(udpOwner->link, udp.sockets[0].link());
}

TEST_F(SocketOwnerTest, FindsATcpSocketBoundToADevice) {
  // A direct lookup of the connection misses sockets bound to a device; the
  // dump of every socket still finds them.
  for (const char* connect : {"tcp4@lo:>127.0.0.1:", "tcp6@lo:>[::ffff:127.0.0.1]:"}) {
    Listener listener = listenTcp("127.0.0.1");
    // The loop covers both an IPv4 socket and a dual-stack one, each tied to the loopback device
    // "lo".
    Holder holder = startHolder(kUser, {connect + std::to_string(listener.port)});
    ASSERT_EQ(holder.sockets.size(), 1u);
    Result<socketOwner> owner =
        findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
    ASSERT_TRUE(owner.ok()) << connect << ": " << owner.error().text();
    EXPECT_EQ(owner->pid, holder.pid());
    EXPECT_EQ(owner->link, holder.sockets[0].link());
  }
}

TEST_F(SocketOwnerTest, ExactUnconnectedUdpSocketWinsOverTheWildcardOne) {
  // Runs in both orders of creation, so a lookup that simply took the first or last socket listed
  // would fail one of the rounds.
  for (bool exactFirst : {true, false}) {
    // The first socket takes a free port and the second is bound to the same number, so both match
    // a packet from 127.0.0.1. The one bound to that very address is the better match and must win
    // over 0.0.0.0.
    Holder first = startHolder(kUser, {exactFirst ? "udp4:127.0.0.1:0" : "udp4:0.0.0.0:0"});
    ASSERT_EQ(first.sockets.size(), 1u);
    const std::string port = std::to_string(first.sockets[0].port);
    Holder second = startHolder(kUser, {(exactFirst ? "udp4:0.0.0.0:" : "udp4:127.0.0.1:") + port});
    ASSERT_EQ(second.sockets.size(), 1u);
    const Holder& exact = exactFirst ? first : second;

    Result<socketOwner> owner = findSocketOwner(udpFlow("127.0.0.1", first.sockets[0].port), kUser);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(owner->pid, exact.pid()) << "exact socket created " << (exactFirst ? "first" : "second");
    EXPECT_EQ(owner->link, exact.sockets[0].link());
  }
}

// Two processes hold sockets that match equally well, and picking either would be a guess. The
// error is the same as when no socket matches.
TEST_F(SocketOwnerTest, TiedBestSocketsLeaveOwnershipUnavailable) {
  for (const char* local : {"0.0.0.0", "127.0.0.1"}) {
    Holder first = startHolder(kUser, {std::string("udp4:") + local + ":0"});
    ASSERT_EQ(first.sockets.size(), 1u);
    const uint16_t port = first.sockets[0].port;
    Holder second = startHolder(kUser, {std::string("udp4:") + local + ":" + std::to_string(port)});
    ASSERT_EQ(second.sockets.size(), 1u);

    Result<socketOwner> owner = findSocketOwner(udpFlow("127.0.0.1", port), kUser);
    ASSERT_FALSE(owner.ok()) << local;
    EXPECT_EQ(owner.error().text(), "socket ownership unavailable");
  }
}

TEST_F(SocketOwnerTest, ConnectedUdpSocketWinsOverTiedUnconnectedOnes) {
  // Whatever order the kernel lists them in, the connected socket is the
  // flow's: a tie among worse sockets does not make it ambiguous.
  for (bool connectedFirst : {true, false}) {
    // The first socket takes a free port; the others share it.
    const std::string connectedSuffix = ">127.0.0.2:9";
    std::vector<Holder> holders;
    holders.push_back(startHolder(kUser, {"udp4:0.0.0.0:0" + (connectedFirst ? connectedSuffix : "")}));
    ASSERT_EQ(holders[0].sockets.size(), 1u);
    const uint16_t port = holders[0].sockets[0].port;
    const std::string shared = "udp4:0.0.0.0:" + std::to_string(port);
    holders.push_back(startHolder(kUser, {shared}));
    // Both rounds end with one connected socket and two equal unconnected ones: the tied pair
    // comes after it in the first round and before it in the second.
    holders.push_back(startHolder(kUser, {connectedFirst ? shared : shared + connectedSuffix}));
    // Taken after the last push_back, because growing the vector may move the holders and leave
    // the reference dangling.
    const Holder& connected = connectedFirst ? holders.front() : holders.back();
    ASSERT_EQ(connected.sockets.size(), 1u);

    Result<socketOwner> owner = findSocketOwner(udpFlow("127.0.0.1", port, "127.0.0.2", 9), kUser);
    ASSERT_TRUE(owner.ok()) << owner.error().text() << " (connected socket made " << (connectedFirst ? "first)" : "last)");
    EXPECT_EQ(owner->pid, connected.pid());
    EXPECT_EQ(owner->link, connected.sockets[0].link());
  }
}

// Parent and child hold the same socket and run the same program, so the answer is not ambiguous.
// The expected process is worked out from /proc because a child's pid can be lower than its
// parent's once pids have wrapped.
TEST_F(SocketOwnerTest, SocketSharedAcrossForkGoesToTheFirstProcessInProcOrder) {
  Listener listener = listenTcp("127.0.0.1");
  Holder holder = startHolder(kUser, {"--fork", "tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  ASSERT_EQ(holder.sockets.size(), 1u);
  ASSERT_GT(holder.forked, 0);

  Result<socketOwner> owner = findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  EXPECT_EQ(owner->pid, firstInProcOrder({holder.pid(), holder.forked}));
  EXPECT_EQ(owner->executable, holderBinary());
}

TEST_F(SocketOwnerTest, SocketSharedWithAnotherProgramIsAmbiguous) {
  Listener listener = listenTcp("127.0.0.1");
  // The child keeps the descriptor while it turns into /bin/sleep, so one socket is held by two
  // different programs.
  Holder holder = startHolder(
      kUser, {"--fork-exec", "/bin/sleep", "1000", "--", "tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  ASSERT_EQ(holder.sockets.size(), 1u);
  ASSERT_GT(holder.forked, 0);
  // Between fork and exec the child still shows the holder's program, and a lookup then would find
  // a single program and succeed. The test waits until the child's executable has changed.
  ASSERT_TRUE(test::eventually([&] {
    Result<std::string> executable = processExecutable(holder.forked);
    return executable && *executable != holderBinary();
  }));

  Result<socketOwner> owner = findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().text(), "ambiguous socket ownership");
}

TEST_F(SocketOwnerTest, CommandNameWithParenthesesAndBlanksKeepsTheStartTime) {
  Listener listener = listenTcp("127.0.0.1");
  // The name stands unescaped in parentheses in /proc/<pid>/stat, so a parser that stops at the
  // first ")" or splits at blanks would read the wrong field. Its 14 characters fit within the 15
  // that the kernel keeps.
  const std::string name = "a) 1 2 (3) 4 5";
  Holder holder = startHolder(kUser, {"--name", name, "tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  ASSERT_EQ(holder.sockets.size(), 1u);
  std::ifstream comm("/proc/" + std::to_string(holder.pid()) + "/comm");
  std::string shown;
  std::getline(comm, shown);
  // Makes sure that the odd name is in place, as the lookup would otherwise prove nothing about
  // parsing.
  ASSERT_EQ(shown, name);

  ::usleep(20000);  // start times count in clock ticks
  // Gives an upper bound. It starts 20 ms after the holder, more than one tick at 100 ticks a
  // second, so its start time is strictly later.
  test::Child later = test::spawn({"/bin/sleep", "1000"});
  ASSERT_TRUE(test::eventually([&] { return startTimeOf(later.pid()) != "unreadable"; }));

  Result<socketOwner> owner = findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  EXPECT_EQ(owner->pid, holder.pid());
  // Between this test's own start and that of a process started after it.
  EXPECT_LE(std::stoull(startTimeOf(::getpid())), std::stoull(owner->startTime));
  // A misread field would hardly fall between the two bounds. If a start time were unreadable,
  // stoull would throw and the test would fail.
  EXPECT_LT(std::stoull(owner->startTime), std::stoull(startTimeOf(later.pid())));
  EXPECT_TRUE(owner->valid());
}

TEST_F(SocketOwnerTest, ReplacedExecutableIsNamedWithoutTheDeletedMark) {
  const fs::path dir = "/tmp/owner-replaced";
  fs::create_directories(dir);
  // The holder runs as the test user, who must be able to enter the directory and run the copy.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path program = dir / "holder";
  fs::copy_file(holderBinary(), program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

  Listener listener = listenTcp("127.0.0.1");
  Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)}, program.string());
  ASSERT_EQ(holder.sockets.size(), 1u);
  // An update replaces the file: the running image is now deleted.
  fs::remove(program);
  // The copy goes to a new file after the old one was removed. Writing into the running program
  // would be refused, and the old file has to be unlinked for its link to read as deleted.
  fs::copy_file("/bin/true", program);
  std::array<char, kProcTextSize> buffer;
  Result<std::string_view> link = readProcLink("/proc/" + std::to_string(holder.pid()) + "/exe", buffer);
  ASSERT_TRUE(link.ok());
  // The kernel adds " (deleted)" to the link. With that shown, the checks below prove that both
  // the lookup and processExecutable take the ending off.
  ASSERT_EQ(*link, program.string() + " (deleted)");

  Result<socketOwner> owner = findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  EXPECT_EQ(owner->executable, program.string());
  EXPECT_TRUE(owner->valid());
  Result<std::string> executable = processExecutable(holder.pid());
  ASSERT_TRUE(executable.ok());
  EXPECT_EQ(*executable, program.string());
}

TEST_F(SocketOwnerTest, SocketMovedToAnotherDescriptorIsStillHeld) {
  Listener listener = listenTcp("127.0.0.1");
  Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  ASSERT_EQ(holder.sockets.size(), 1u);
  const socketFlow flow = tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port);
  Result<socketOwner> owner = findSocketOwner(flow, kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();

  // Makes the holder move its socket to a descriptor 100 higher. Waiting for "moved" keeps the
  // checks from running while the move is under way.
  holder.process.kill(SIGUSR1);
  ASSERT_EQ(readLine(holder.out.get()), "moved");
  std::array<char, kSocketLinkSize> buffer;
  // The remembered path has to be gone, or the validity checks below could pass without searching
  // the other descriptors.
  ASSERT_FALSE(readProcLink(owner->fdPath, buffer).ok());

  // Validity depends on the process still holding the same socket link, not on the descriptor
  // number where it was first found.
  EXPECT_TRUE(owner->socketValid());
  EXPECT_TRUE(owner->valid());
  Result<socketOwner> again = findSocketOwner(flow, kUser);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->fdPath, "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(holder.sockets[0].fd + 100));
}

// The copy refers to the same open socket, so the socket lives on after the process has exited.
// Returns -1 when the process can't be opened or the descriptor can't be copied.
int dupFromProcess(pid_t pid, int fd) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0));
}

TEST_F(SocketOwnerTest, ExitedOwnerIsReported) {
  Listener listener = listenTcp("127.0.0.1");
  Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  ASSERT_EQ(holder.sockets.size(), 1u);
  const socketFlow flow = tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port);
  Result<socketOwner> owner = findSocketOwner(flow, kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();

  // The socket outlives its owner in a process of another user.
  UniqueFd kept(dupFromProcess(holder.pid(), holder.sockets[0].fd));
  ASSERT_TRUE(kept);
  // The holder is killed and then reaped, so its /proc directory is gone before the next lookup.
  holder.process.kill(SIGKILL);
  holder.process.wait();

  Result<socketOwner> after = findSocketOwner(flow, kUser);
  ASSERT_FALSE(after.ok());
  // The kernel still lists the socket under the test user, but none of that user's processes holds
  // it. This gives a text different from the one for a flow without a matching socket.
  EXPECT_EQ(after.error().text(), "socket owner exited");
  EXPECT_FALSE(owner->valid());
  EXPECT_FALSE(owner->processValid());
  EXPECT_FALSE(owner->socketValid());
}

// Starts the holder fixture as `uid` under exactly `pid` (clone3 with
// set_tid); -1 when the pid is taken.
pid_t spawnWithPid(pid_t pid, uid_t uid, const std::string& program) {
  // The argument block of clone3, in the kernel's field order. The call also passes its size, 10
  // fields of 8 bytes, so a field added or moved here would change what the kernel reads.
  struct {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
  } args{};
  pid_t wanted = pid;
  args.exit_signal = SIGCHLD;
  // Points to an array of wanted pids with one entry. Choosing a pid needs privileges, and the
  // call fails if the pid is in use.
  args.set_tid = reinterpret_cast<uint64_t>(&wanted);
  args.set_tid_size = 1;
  // Without flags or a stack the child is a plain copy of this process, as after fork, and goes on
  // from here with a result of 0.
  long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    // Keeps the fixture's report lines out of the test's own output, since nobody reads them from
    // this process.
    int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull < 0 || ::dup2(devNull, 1) < 0) _exit(125);
    // The user id goes last because the process loses the right to change its groups once it is no
    // longer root.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    // Reached only when execve fails. The codes 125, 126 and 127 tell which step ended the child.
    _exit(127);
  }
  return static_cast<pid_t>(child);
}

TEST_F(SocketOwnerTest, ReusedPidIsToldApartByItsStartTime) {
  Listener listener = listenTcp("127.0.0.1");
  // Another process may take the freed pid before the clone does, so the test makes up to five
  // attempts and fails if none of them gets it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)});
    ASSERT_EQ(holder.sockets.size(), 1u);
    Result<socketOwner> owner =
        findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    const pid_t pid = holder.pid();
    holder.process.kill(SIGKILL);
    // Reaping frees the pid. Until then the dead process still occupies it and the clone would
    // fail.
    holder.process.wait();
    ::usleep(30000);  // start times count in clock ticks

    pid_t reused = spawnWithPid(pid, kUser, holderBinary());
    if (reused < 0) continue;  // someone else took the pid meanwhile
    // Hands the raw pid to a Child, so that the new process is managed like the spawned ones.
    test::Child successor(reused);
    ASSERT_EQ(reused, pid);
    // Before its exec the new process still shows the test's own program, and the executable alone
    // would make the old owner invalid. Waiting for the same program leaves the start time as the
    // one difference.
    ASSERT_TRUE(test::eventually([&] {
      Result<std::string> executable = processExecutable(pid);
      return executable && *executable == owner->executable;
    }));
    // Same pid, same user, same program: only the start time differs.
    EXPECT_NE(startTimeOf(pid), owner->startTime);
    EXPECT_FALSE(owner->processValid());
    EXPECT_FALSE(owner->valid());
    return;
  }
  FAIL() << "could not reuse a pid";
}

TEST_F(SocketOwnerTest, ValidityChecksEveryRememberedField) {
  Listener listener = listenTcp("127.0.0.1");
  // The second socket gives a link that the process really holds, but under a descriptor other
  // than the remembered one.
  Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port), "udp4:127.0.0.1:0"});
  ASSERT_EQ(holder.sockets.size(), 2u);
  Result<socketOwner> found =
      findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port), kUser);
  ASSERT_TRUE(found.ok()) << found.error().text();
  const socketOwner& owner = *found;
  ASSERT_TRUE(owner.valid());

  struct Case {
    const char* what;
    socketOwner owner;
    bool valid;
    bool processValid;
  };
  // Copies the valid owner and changes one thing, so a failed check points to that field.
  auto changed = [&](auto change) {
    socketOwner copy = owner;
    change(copy);
    return copy;
  };
  // The pid, start time and executable decide whether the process is valid, and the socket link
  // counts for valid() alone. A stale or foreign descriptor path does no harm because the link is
  // then looked for among the process's other descriptors. The last row uses this test's own pid,
  // which exists but started at another time and runs another program.
  const Case cases[] = {
      {"another start time", changed([](socketOwner& o) { o.startTime += "0"; }), false, false},
      {"another executable", changed([](socketOwner& o) { o.executable = "/bin/sleep"; }), false, false},
      {"a socket it does not hold", changed([](socketOwner& o) { o.link = "socket:[1]"; }), false, true},
      {"its other socket through a stale path",
       changed([&](socketOwner& o) { o.link = holder.sockets[1].link(); }), true, true},
      {"a descriptor path of another process",
       changed([](socketOwner& o) { o.fdPath = "/proc/1/fd/0"; }), true, true},
      {"no process", socketOwner{}, false, false},
      {"another pid", changed([&](socketOwner& o) { o.pid = ::getpid(); }), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.owner.valid(), c.valid) << c.what;
    EXPECT_EQ(c.owner.processValid(), c.processValid) << c.what;
  }
}

TEST_F(SocketOwnerTest, NoMatchingSocketLeavesOwnershipUnavailable) {
  Holder holder = startHolder(kUser, {"udp4:127.0.0.1:0"});
  ASSERT_EQ(holder.sockets.size(), 1u);
  const uint16_t unused = static_cast<uint16_t>(holder.sockets[0].port + 1);
  // The flows miss in three ways: a neighbouring port, an IPv6 source against an IPv4 socket, and
  // TCP against a port that the user holds for UDP.
  for (const socketFlow& flow : {udpFlow("127.0.0.1", unused), udpFlow("::1", holder.sockets[0].port),
                                 tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.2", 9)}) {
    Result<socketOwner> owner = findSocketOwner(flow, kUser);
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.error().text(), "socket ownership unavailable");
  }
}

TEST_F(SocketOwnerTest, LookupsRunConcurrently) {
  // The packet step, the flow sweep and UDP sessions look up and check
  // owners at the same time; they share only the directory-buffer list.
  Listener listener = listenTcp("127.0.0.1");
  std::vector<Holder> holders;
  // TCP and UDP arguments alternate, and the threads below rely on that order. The TCP ones end in
  // ":" and get the listener's port.
  for (const char* socketArg : {"tcp4:>127.0.0.1:", "udp4:127.0.0.1:0", "tcp6:>[::ffff:127.0.0.1]:", "udp6:[::]:0"}) {
    std::string full = socketArg;
    if (full.back() == ':') full += std::to_string(listener.port);
    holders.push_back(startHolder(kUser, {full}));
    ASSERT_EQ(holders.back().sockets.size(), 1u);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread repeats the lookup for its own holder, so an answer mixed up between threads shows
  // as a wrong pid or link. The vector must not change until the threads are joined, since they
  // use its elements by reference.
  for (size_t t = 0; t < holders.size(); ++t) {
    threads.emplace_back([&, t] {
      const Holder& holder = holders[t];
      // Even positions in the list above are TCP, so a new argument there must keep the
      // alternation.
      const bool tcp = t % 2 == 0;
      const socketFlow flow = tcp ? tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port)
                                  : udpFlow("127.0.0.1", holder.sockets[0].port);
      for (int i = 0; i < 20; ++i) {
        Result<socketOwner> owner = findSocketOwner(flow, kUser);
        if (!owner || owner->pid != holder.pid() || owner->link != holder.sockets[0].link() || !owner->valid())
          failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after the joins, when no thread can still add to it.
  EXPECT_EQ(failures.load(), 0);
}

// One thread keeps its socket-diagnostics socket from lookup to lookup: an
// answer never serves the next request, failed lookups (a tie, no socket)
// included.
TEST_F(SocketOwnerTest, LookupsOnOneThreadEachAnswerTheirOwnFlow) {
  Listener listener = listenTcp("127.0.0.1");
  Holder tcp = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  Holder dualStack = startHolder(kUser, {"tcp6:>[::ffff:127.0.0.1]:" + std::to_string(listener.port)});
  Holder udp = startHolder(kUser, {"udp4:127.0.0.1:0"});
  Holder tiedFirst = startHolder(kUser, {"udp4:0.0.0.0:0"});
  // Checked before the port is used for the second socket, which must share it to make the tie.
  ASSERT_EQ(tiedFirst.sockets.size(), 1u);
  Holder tiedSecond = startHolder(kUser, {"udp4:0.0.0.0:" + std::to_string(tiedFirst.sockets[0].port)});
  struct Step {
    const char* name;
    socketFlow flow;
    const Holder* owner;  // null: the lookup fails
  };
  // Successful and failing lookups alternate, so an answer left over from one step would turn up
  // as a wrong result in the next. Port 1 stands for a source that none of the test's sockets has.
  const Step steps[] = {
      {"tcp", tcpFlow("127.0.0.1", tcp.sockets[0].port, "127.0.0.1", listener.port), &tcp},
      {"tied udp", udpFlow("127.0.0.1", tiedFirst.sockets[0].port), nullptr},
      {"udp", udpFlow("127.0.0.1", udp.sockets[0].port), &udp},
      {"no such tcp socket", tcpFlow("127.0.0.1", 1, "127.0.0.1", listener.port), nullptr},
      {"dual-stack tcp", tcpFlow("127.0.0.1", dualStack.sockets[0].port, "127.0.0.1", listener.port), &dualStack},
      {"no such udp socket", udpFlow("127.0.0.1", 1), nullptr},
  };
  // Repeating the list also puts the first lookup right after the failing last one.
  for (int round = 0; round < 3; ++round) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + ", round " + std::to_string(round));
      Result<socketOwner> owner = findSocketOwner(step.flow, kUser);
      if (!step.owner) {
        EXPECT_FALSE(owner.ok());
        continue;
      }
      ASSERT_TRUE(owner.ok()) << owner.error().text();
      EXPECT_EQ(owner->pid, step.owner->pid());
      EXPECT_EQ(owner->link, step.owner->sockets[0].link());
    }
  }
}

TEST_F(SocketOwnerTest, ScanThatPassesItsDeadlineTimesOut) {
  Holder holder = startHolder(kUser, {"udp4:127.0.0.1:0"});
  ASSERT_EQ(holder.sockets.size(), 1u);
  // The deadline is the current moment and has passed by the time the scan checks it. The scan has
  // to report the timeout, not a missing owner, although the process is there to be found.
  Result<socketOwner> owner = scanSocketOwners(holder.sockets[0].inode, kUser, std::chrono::steady_clock::now());
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().text(), "socket ownership lookup timed out");

  // The same inode with the default deadline, which shows that the failure above came from the
  // time limit.
  Result<socketOwner> inTime = scanSocketOwners(holder.sockets[0].inode, kUser);
  ASSERT_TRUE(inTime.ok()) << inTime.error().text();
  EXPECT_EQ(inTime->pid, holder.pid());
}

// ---- Kernel-side attribution ----------------------------------------------

std::string cgroupRoot() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  // An empty text means that no cgroup2 root is mounted, and callers check for it.
  return cgroup2RootFromMountinfo(text.str()).value_or("");
}

// Turns the path into a word so that a failed comparison prints something readable.
std::string pathName(ownerPath path) {
  return path == ownerPath::kernel ? "kernel" : path == ownerPath::proc ? "proc" : "none";
}

// SO_COOKIE of descriptor `fd` of process `pid`, through a copy of it; 0
// when it cannot be read.
uint64_t socketCookie(pid_t pid, int fd) {
  // The cookie belongs to the socket and not to the descriptor, so a copy gives the same number as
  // the original. The pidfd and the copy are closed on return.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return 0;
  UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
  uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (!copy || ::getsockopt(copy.get(), SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0) return 0;
  return cookie;
}

// Who the tests expect as the owner of a holder's socket.
enum class Expected { holder, forked, passedTo };

TEST_F(SocketOwnerTest, KernelRecordNamesTheProcessThatMadeTheFlow) {
  Listener listener4 = listenTcp("127.0.0.1");
  Listener listener6 = listenTcp("::1");
  const std::string port4 = std::to_string(listener4.port);
  const std::string port6 = std::to_string(listener6.port);
  // A second program the descriptor is passed to.
  const fs::path dir = "/tmp/owner-receiver";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // A second copy of the fixture under another path, so that the executable tells the receiver
  // from the process that passed the socket.
  const std::string receiver = test::installFixture("owner_holder", (dir / "receiver").string());

  // Made before the programs were attached: nothing recorded it.
  Holder before = startHolder(kUser, {"tcp4:>127.0.0.1:" + port4});
  ASSERT_EQ(before.sockets.size(), 1u);

  // The order matters: the holder above connected before this call, so no record of it exists,
  // while those started below are seen by the attached programs.
  Result<std::shared_ptr<kernelAttribution>> attribution = kernelAttribution::start(kUser);
  ASSERT_TRUE(attribution.ok()) << attribution.error().text();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* protocol;  // "tcp" or "udp"
    const char* source;
    const char* destination;  // UDP: the datagram's destination
    uint16_t destinationPort;  // UDP only; TCP flows go to the listener
    Expected owner;
    ownerPath path;
  };
  // The kernel's record is expected to answer where the process that connected or last sent is
  // alive and still holds the socket. The walk through /proc answers where nothing was recorded,
  // as for a UDP socket that did not send, or where the recorded process has exited. With a passed
  // UDP socket the later sender is the owner.
  const Case cases[] = {
      {"tcp ipv4", {"tcp4:>127.0.0.1:" + port4}, "tcp", "127.0.0.1", "127.0.0.1", 0, Expected::holder,
       ownerPath::kernel},
      {"tcp ipv6", {"tcp6:>[::1]:" + port6}, "tcp", "::1", "::1", 0, Expected::holder, ownerPath::kernel},
      {"tcp ipv4 flow of a dual-stack socket", {"tcp6:>[::ffff:127.0.0.1]:" + port4}, "tcp", "127.0.0.1",
       "127.0.0.1", 0, Expected::holder, ownerPath::kernel},
      {"connected udp ipv4", {"udp4:>127.0.0.2:9"}, "udp", "127.0.0.1", "127.0.0.2", 9, Expected::holder,
       ownerPath::kernel},
      {"connected udp ipv6", {"udp6:>[::1]:9"}, "udp", "::1", "::1", 9, Expected::holder, ownerPath::kernel},
      {"unconnected udp ipv4", {"--send-to", "127.0.0.2:9", "udp4:127.0.0.1:0"}, "udp", "127.0.0.1", "127.0.0.2",
       9, Expected::holder, ownerPath::kernel},
      {"unconnected udp ipv6", {"--send-to", "[::1]:9", "udp6:[::1]:0"}, "udp", "::1", "::1", 9, Expected::holder,
       ownerPath::kernel},
      {"unconnected udp ipv4 flow of a dual-stack socket", {"--send-to", "[::ffff:127.0.0.2]:9", "udp6:[::]:0"}, "udp",
       "127.0.0.1", "127.0.0.2", 9, Expected::holder, ownerPath::kernel},
      {"unconnected udp that never sent", {"udp4:127.0.0.1:0"}, "udp", "127.0.0.1", "127.0.0.2", 9, Expected::holder,
       ownerPath::proc},
      {"udp socket passed to another program that sends",
       {"--send-to", "127.0.0.2:9", "--pass-exec", receiver, "--send-to", "127.0.0.2:9", "--", "udp4:127.0.0.1:0"},
       "udp", "127.0.0.1", "127.0.0.2", 9, Expected::passedTo, ownerPath::kernel},
      {"tcp shared with a forked child", {"--fork", "tcp4:>127.0.0.1:" + port4}, "tcp", "127.0.0.1", "127.0.0.1", 0,
       Expected::holder, ownerPath::kernel},
      // The walk would find two programs here and give up.
      {"tcp shared with a forked child running another program",
       {"--fork-exec", "/bin/sleep", "1000", "--", "tcp4:>127.0.0.1:" + port4}, "tcp", "127.0.0.1", "127.0.0.1", 0,
       Expected::holder, ownerPath::kernel},
      {"tcp made by a process that has exited", {"--recorder-exits", "tcp4:>127.0.0.1:" + port4}, "tcp",
       "127.0.0.1", "127.0.0.1", 0, Expected::holder, ownerPath::proc},
      {"udp sent from by a process that has exited", {"--recorder-exits", "--send-to", "127.0.0.2:9",
       "udp4:127.0.0.1:0"}, "udp", "127.0.0.1", "127.0.0.2", 9, Expected::holder, ownerPath::proc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder holder = startHolder(kUser, c.args);
    ASSERT_EQ(holder.sockets.size(), 1u);
    const bool tcp = std::string_view(c.protocol) == "tcp";
    // Chosen by the destination's family and used for TCP flows. UDP flows take the port from
    // their own row.
    const uint16_t listenerPort = std::string_view(c.destination) == "::1" ? listener6.port : listener4.port;
    const socketFlow flow = tcp ? tcpFlow(c.source, holder.sockets[0].port, c.destination, listenerPort)
                                : udpFlow(c.source, holder.sockets[0].port, c.destination, c.destinationPort);
    // The case's name decides whether to wait, so a renamed case must keep "another program" if
    // its child runs one. Without the wait the child could still show the first program.
    if (std::string_view(c.name).find("another program") != std::string_view::npos) {
      ASSERT_TRUE(test::eventually([&] {
        Result<std::string> executable = processExecutable(holder.forked);
        return executable && *executable != holderBinary();
      }));
    }
    // Starts as none, so a lookup that failed to report its path would not pass on the value from
    // the case before.
    ownerPath path = ownerPath::none;
    Result<socketOwner> owner = findSocketOwner(flow, kUser, attribution->get(), &path);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(pathName(path), pathName(c.path));
    const pid_t want = c.owner == Expected::holder ? holder.pid() : holder.forked;
    EXPECT_EQ(owner->pid, want);
    EXPECT_EQ(owner->executable, c.owner == Expected::passedTo ? receiver : holderBinary());
    // Holds for a passed socket too, as the receiver's descriptor refers to the same inode.
    EXPECT_EQ(owner->link, holder.sockets[0].link());
    EXPECT_EQ(owner->startTime, startTimeOf(want));
    EXPECT_TRUE(owner->valid());
    // Set when the sockets were made by a process that has since exited. That process must not be
    // named, even though the record points to it.
    if (holder.recorder > 0) {
      EXPECT_NE(owner->pid, holder.recorder);
    }
  }

  SCOPED_TRACE("socket made before the programs were attached");
  ownerPath path = ownerPath::none;
  Result<socketOwner> owner =
      findSocketOwner(tcpFlow("127.0.0.1", before.sockets[0].port, "127.0.0.1", listener4.port), kUser,
                      attribution->get(), &path);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  // A socket without a record is still found, even while the programs are attached.
  EXPECT_EQ(pathName(path), "proc");
  EXPECT_EQ(owner->pid, before.pid());
}

// A record is believed only once /proc confirms it: a process that started
// after it (a reused pid), one that does not hold the socket, or one that
// is gone leaves the lookup to the walk, which finds the real holder.
TEST_F(SocketOwnerTest, KernelRecordThatDoesNotHoldUpIsLeftToTheWalk) {
  Listener listener = listenTcp("127.0.0.1");
  Result<std::shared_ptr<kernelAttribution>> attribution = kernelAttribution::start(kUser);
  ASSERT_TRUE(attribution.ok()) << attribution.error().text();
  // Started after the programs were attached, so a genuine record exists for its socket.
  Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  Holder bystander = startHolder(kUser, {"udp4:127.0.0.1:0"});
  ASSERT_EQ(holder.sockets.size(), 1u);
  const socketFlow flow = tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port);

  ownerPath path = ownerPath::none;
  Result<socketOwner> genuine = findSocketOwner(flow, kUser, attribution->get(), &path);
  ASSERT_TRUE(genuine.ok()) << genuine.error().text();
  // Shows that the record is used while it is true. The switch to "proc" further down can then be
  // put down to the forged records.
  ASSERT_EQ(pathName(path), "kernel");

  test::Child exited = test::spawn({"/bin/true"});
  // Read before the process is reaped. After wait() the number names no process, which is what the
  // third record needs.
  const pid_t gone = exited.pid();
  exited.wait();
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // Records carry nanoseconds since boot. The present moment is later than the start of both
  // holders, so a record with it can't be refused for its time.
  const uint64_t bootNs = static_cast<uint64_t>(boot.tv_sec) * 1000000000ULL + static_cast<uint64_t>(boot.tv_nsec);
  struct Forged {
    const char* name;
    attributionRecord record;
  };
  // The first record has the right pid but a time of 1 ns after boot, long before the holder
  // started, so it must belong to an earlier process with that pid. The second fails because the
  // process does not hold the socket, the third because there is no process.
  const Forged forged[] = {
      {"the holder, recorded before it started (a reused pid)", {holder.pid(), 1}},
      {"a process of the user that does not hold the socket", {bystander.pid(), bootNs}},
      {"a process that is gone", {gone, bootNs}},
  };
  // Records are stored by socket cookie, so this is needed to replace the one for the flow's
  // socket.
  const uint64_t cookie = socketCookie(holder.pid(), holder.sockets[0].fd);
  ASSERT_NE(cookie, 0u);
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    // Writes under the same cookie in each round, so the lookup that follows meets the forged
    // record and not the genuine one.
    ASSERT_TRUE((*attribution)->write(cookie, f.record).ok());
    Result<socketOwner> owner = findSocketOwner(flow, kUser, attribution->get(), &path);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(pathName(path), "proc");
    EXPECT_EQ(owner->pid, holder.pid());
  }
}

TEST_F(SocketOwnerTest, RefusedProgramsLeaveNothingAttachedAndTheWalkAnswers) {
  // Not a cgroup directory: the kernel refuses to attach there.
  Result<std::shared_ptr<kernelAttribution>> refused = kernelAttribution::start(kUser, "/run");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(kernelAttribution::start(kUser, "/nonexistent").ok());
  const std::string root = cgroupRoot();
  // Shows that this system has a cgroup2 root, so the refusals above come from the paths given and
  // not from missing support.
  ASSERT_FALSE(root.empty());

  Listener listener = listenTcp("127.0.0.1");
  Holder holder = startHolder(kUser, {"tcp4:>127.0.0.1:" + std::to_string(listener.port)});
  ownerPath path = ownerPath::none;
  // A null attribution stands for programs that could not be started. The lookup then goes to the
  // walk and must still name the holder.
  Result<socketOwner> owner = findSocketOwner(tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1",
                                                      listener.port),
                                              kUser, nullptr, &path);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  EXPECT_EQ(pathName(path), "proc");
  EXPECT_EQ(owner->pid, holder.pid());
}

// A process that runs another program in its place keeps its pid, start
// time and sockets. What was remembered of it fails its checks (the held
// directory's included), and a new lookup names the program it runs now,
// through the kernel's record or the walk alike.
TEST_F(SocketOwnerTest, AnOwnerThatRunsAnotherProgramIsNamedByItsNewExecutable) {
  Listener listener = listenTcp("127.0.0.1");
  const std::string port = std::to_string(listener.port);
  const fs::path dir = "/tmp/owner-successor";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const std::string successor = test::installFixture("owner_holder", (dir / "successor").string());

  // Made before the programs were attached: only the walk knows it.
  Holder early = startHolder(kUser, {"--exec-on-usr2", successor, "--", "tcp4:>127.0.0.1:" + port});
  Result<std::shared_ptr<kernelAttribution>> attribution = kernelAttribution::start(kUser);
  ASSERT_TRUE(attribution.ok()) << attribution.error().text();

  struct Case {
    const char* name;
    std::vector<std::string> sockets;  // empty: the socket made before
    bool tcp;
    ownerPath path;
  };
  const Case cases[] = {
      {"tcp", {"tcp4:>127.0.0.1:" + port}, true, ownerPath::kernel},
      {"connected udp", {"udp4:>127.0.0.2:9"}, false, ownerPath::kernel},
      {"unconnected udp that sent", {"--send-to", "127.0.0.2:9", "udp4:127.0.0.1:0"}, false, ownerPath::kernel},
      {"tcp made before the programs were attached", {}, true, ownerPath::proc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared in the loop body so that the reference below stays good for the whole case. It is
    // left unused when the early holder is taken.
    Holder started;
    if (!c.sockets.empty()) {
      std::vector<std::string> args{"--exec-on-usr2", successor, "--"};
      args.insert(args.end(), c.sockets.begin(), c.sockets.end());
      started = startHolder(kUser, args);
    }
    Holder& holder = c.sockets.empty() ? early : started;
    ASSERT_EQ(holder.sockets.size(), 1u);
    const socketFlow flow = c.tcp ? tcpFlow("127.0.0.1", holder.sockets[0].port, "127.0.0.1", listener.port)
                                  : udpFlow("127.0.0.1", holder.sockets[0].port);
    ownerPath path = ownerPath::none;
    Result<socketOwner> remembered = findSocketOwner(flow, kUser, attribution->get(), &path);
    ASSERT_TRUE(remembered.ok()) << remembered.error().text();
    ASSERT_EQ(pathName(path), pathName(c.path));
    ASSERT_EQ(remembered->executable, holderBinary());
    // Opened while the first program still runs, so it holds that process's directory from before
    // the exec. The check further down shows that a held directory does not hide the change.
    std::shared_ptr<const ownerRecheck> recheck = ownerRecheck::open(*remembered);
    ASSERT_TRUE(recheck);
    ASSERT_TRUE(recheck->valid(*remembered));

    // The process replaces itself with the successor, keeping its pid and its descriptors.
    ASSERT_EQ(::kill(holder.pid(), SIGUSR2), 0);
    ASSERT_EQ(readLine(holder.out.get()), "ready");  // printed by the program now running
    // The executable no longer matches, so the process check fails and the whole check with it.
    // The socket check still passes because the descriptor survived the exec.
    EXPECT_FALSE(remembered->valid());
    EXPECT_FALSE(remembered->processValid());
    EXPECT_TRUE(remembered->socketValid());
    EXPECT_FALSE(recheck->valid(*remembered));

    Result<socketOwner> now = findSocketOwner(flow, kUser, attribution->get(), &path);
    ASSERT_TRUE(now.ok()) << now.error().text();
    // The new lookup takes the same path as the first: a record made before the exec stays usable,
    // since the pid, start time and socket it leads to are unchanged.
    EXPECT_EQ(pathName(path), pathName(c.path));
    EXPECT_EQ(now->pid, holder.pid());
    EXPECT_EQ(now->executable, successor);
    // An exec does not change the start time, so the pid and start time alone could not have shown
    // that another program is running.
    EXPECT_EQ(now->startTime, remembered->startTime);
    EXPECT_EQ(now->link, remembered->link);
    EXPECT_TRUE(now->valid());
  }
}

TEST_F(SocketOwnerTest, AttributionProgramsGoWithTheirHolder) {
  const std::string root = cgroupRoot();
  ASSERT_FALSE(root.empty());
  // The programs have to go in both endings, including SIGKILL, after which the holding process
  // can't run any clean-up of its own.
  struct Ending {
    const char* name;
    bool kill;  // SIGKILL the holding process, or destroy the holder in-process
  };
  for (const Ending ending : {Ending{"destroyed", false}, Ending{"killed with SIGKILL", true}}) {
    SCOPED_TRACE(ending.name);
    std::vector<uint32_t> ids;
    test::Child process;
    std::shared_ptr<kernelAttribution> held;
    if (ending.kill) {
      UniqueFd out;
      test::SpawnOptions options;
      options.captureStdout = &out;
      process = test::spawn({test::fixtureBinary("attribution_holder"), std::to_string(kUser)}, options);
      // Reads lines such as "program 57" until "ready". A timeout gives an empty line, which fails
      // the check inside the loop and so ends it.
      for (std::string line = readLine(out.get()); line != "ready"; line = readLine(out.get())) {
        ASSERT_TRUE(line.starts_with("program ")) << line;
        ids.push_back(static_cast<uint32_t>(std::stoul(line.substr(8))));
      }
    } else {
      Result<std::shared_ptr<kernelAttribution>> started = kernelAttribution::start(kUser);
      ASSERT_TRUE(started.ok()) << started.error().text();
      // The Result goes out of scope at the end of this block, which leaves held as the last
      // reference in this test.
      held = *started;
      ids = held->programIds();
    }
    ASSERT_EQ(ids.size(), 4u);
    // Makes sure that the programs are attached beforehand, or their absence later would prove
    // nothing.
    Result<std::vector<uint32_t>> attached = kernelAttribution::attachedPrograms(root);
    ASSERT_TRUE(attached.ok()) << attached.error().text();
    for (uint32_t id : ids) EXPECT_NE(std::find(attached->begin(), attached->end(), id), attached->end()) << id;

    if (ending.kill) {
      // After wait() the process is gone and its descriptors are closed, so the list read next
      // shows the state after its end.
      process.kill(SIGKILL);
      process.wait();
    } else {
      held.reset();
    }
    // Detached at once; the programs themselves are freed shortly after.
    attached = kernelAttribution::attachedPrograms(root);
    ASSERT_TRUE(attached.ok()) << attached.error().text();
    // Checked once without waiting: detaching must be complete as soon as the holder is gone.
    // Unloading is given time by the wait below.
    for (uint32_t id : ids) EXPECT_EQ(std::find(attached->begin(), attached->end(), id), attached->end()) << id;
    EXPECT_TRUE(test::eventually([&] {
      return std::none_of(ids.begin(), ids.end(), [](uint32_t id) { return kernelAttribution::programLoaded(id); });
    }));
  }
}

TEST(CgroupRoot, IsFoundInMountinfo) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  // A mount counts when its type, after the "-", is cgroup2 and its root field is "/", so the
  // mount of /user.slice is passed over. The number of fields before the "-" varies, as "shared:9"
  // may be absent. Of two root mounts the later line wins because it covers the earlier one, and
  // \040 is the octal escape for a blank.
  const Case cases[] = {
      {"unified layout",
       "24 1 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup"},
      {"hybrid layout",
       "30 24 0:26 / /sys/fs/cgroup ro shared:9 - tmpfs tmpfs ro,mode=755\n"
       "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
       "32 30 0:28 / /sys/fs/cgroup/cpu rw shared:11 - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/unified"},
      {"a mount of a sub-group only, then the root with a blank escaped",
       "40 1 0:22 /user.slice /mnt/sub rw - cgroup2 cgroup2 rw\n"
       "41 1 0:22 / /mnt/cg\\040root rw - cgroup2 cgroup2 rw\n",
       "/mnt/cg root"},
      {"the root mounted again over a hidden mount",
       "31 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
       "90 80 0:40 / /sys rw - sysfs sysfs rw\n"
       "91 90 0:27 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"v1 only", "32 30 0:28 / /sys/fs/cgroup/cpu rw shared:11 - cgroup cgroup rw,cpu\n", std::nullopt},
      {"malformed lines", "garbage\n1 2 3\n\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup2RootFromMountinfo(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace velnor
