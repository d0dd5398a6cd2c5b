// The full capture table on a kernel with the nftables queue expression:
// installed through the engine, checked in the kernel with "nft -j list
// table" and "ip -j rule/route", a packet of the user queued and answered,
// then removed with verification; and the crash case, a helper killed with
// capture installed, whose leftovers the next helper removes at start-up
// while no one may touch them as long as it lives.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "apptraffic/capture/capture_linux.h"
#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/capture/recovery_linux.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

constexpr uid_t kUid = 4646;

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

// Pads with zeros on the left: hex(0xc1, 64) is 62 zeros and "c1". The buffer leaves room for at
// most 79 digits.
std::string hex(unsigned n, int digits) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*x", digits, n);
  return buf;
}

const std::string kRevision = hex(0xc1, 64);

// The outer revision and the one inside node_protection are the same string. With an empty rule
// list, traffic is decided by fallback_action, "bypass", which the datagram test below relies on.
Json snapshotJson() {
  Json nodes = {{"runtime_id", hex(0x61, 32)},
                {"revision", kRevision},
                {"sequence", 1},
                {"nodes", Json::array({{{"node_id", hex(0x77, 64)},
                                        {"endpoints", Json::array({{{"ip", "203.0.113.7"}, {"port", 443},
                                                                    {"protocol", "tcp"}}})}}})}};
  return {{"schema_version", 2},         {"revision", kRevision},          {"host", "127.0.0.1"},
          {"port", 10808},               {"default_username", hex(1, 64)}, {"default_password", hex(2, 64)},
          {"fallback_action", "bypass"}, {"rules", Json::array()},         {"node_protection", nodes}};
}

// A file that cannot be opened reads as an empty string, so queuedPackets then finds no line and
// returns -1.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kernel's counter of packets handed to queue `number`, or -1 when no
// one listens on it.
long queuedPackets(unsigned number) {
  std::istringstream lines(readFile("/proc/net/netfilter/nfnetlink_queue"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned queue = 0;
    long values[8] = {};
    fields >> queue;
    // The eight values after the queue number are port id, waiting packets, copy mode, copy range,
    // two drop counters, the id sequence and a constant. A line counts only if all nine numbers
    // parse.
    for (long& v : values) fields >> v;
    if (fields && queue == number) return values[6];  // id_sequence
  }
  return -1;
}

// What "nft -j list table" shows of the capture table.
struct ListedTable {
  std::set<std::string> chains, sets;
  // Stays -1 unless a queue expression is found, so the range check in the test also fails when
  // the rule is absent.
  long queue = -1;
  bool queueBypass = false;
  int tproxyRules = 0;
  bool bypassMarkReturns = false;
};

ListedTable listTable(const std::string& name, uint32_t bypassMark) {
  ListedTable t;
  // With exceptions turned off, output that is not JSON, such as a failure text of the tool, gives
  // a discarded value instead of a throw.
  Json listing = Json::parse(runTool("nft", {"-j", "list", "table", "inet", name}), nullptr, false);
  EXPECT_FALSE(listing.is_discarded());
  if (listing.is_discarded()) return t;
  for (const Json& item : listing["nftables"]) {
    // Joins name, type and hook, as in "output:route:output". A chain without a hook would show up
    // as "name::" and break the exact comparison in the test.
    if (item.contains("chain")) t.chains.insert(item["chain"]["name"].get<std::string>() + ":" +
                                                item["chain"].value("type", "") + ":" + item["chain"].value("hook", ""));
    if (item.contains("set")) t.sets.insert(item["set"]["name"].get<std::string>());
    if (!item.contains("rule")) continue;
    for (const Json& expr : item["rule"]["expr"]) {
      if (expr.contains("queue")) {
        t.queue = expr["queue"].value("num", -1L);
        // The flags may be listed as one string or as an array; searching the dumped text covers
        // both forms.
        t.queueBypass = expr["queue"].value("flags", Json()).dump().find("bypass") != std::string::npos;
      }
      if (expr.contains("tproxy")) ++t.tproxyRules;
      // Compares the whole left side, so a match on anything but the packet mark, for example on
      // connection tracking, is not counted.
      if (expr.contains("match") && expr["match"]["left"] == Json{{"meta", {{"key", "mark"}}}} &&
          expr["match"]["right"] == bypassMark)
        t.bypassMarkReturns = true;
    }
  }
  return t;
}

// The policy rule and local route of one family that steer marked packets.
void expectPolicyRouting(const char* family, const captureJournal& journal) {
  // The listing gives the table as text, so the number is turned into a string once, for the
  // comparison and for the route command.
  const std::string table = std::to_string(journal.Table);
  auto rules = parseIpListing(runTool("ip", {family, "-j", "rule", "show"}));
  ASSERT_TRUE(rules.has_value());
  int found = 0;
  for (const Json& rule : *rules) {
    if (rule.value("table", "") != table) continue;
    ++found;
    EXPECT_EQ(rule.value("priority", -1), 1) << family;
    EXPECT_EQ(rule.value("fwmark", ""), hexText(journal.Mark)) << family;
  }
  // Exactly one rule per family: none would leave marked packets on their normal path, and a
  // second would be a leftover.
  EXPECT_EQ(found, 1) << family << " policy rules for table " << table;
  auto routes = parseIpListing(runTool("ip", {family, "-j", "route", "show", "table", table}));
  ASSERT_TRUE(routes.has_value());
  // A single local default route on lo makes the kernel deliver marked packets to this machine
  // whatever their destination, which transparent proxying needs for addresses the host does not
  // own.
  ASSERT_EQ(routes->size(), 1u) << family;
  EXPECT_EQ((*routes)[0].value("type", ""), "local") << family;
  EXPECT_EQ((*routes)[0].value("dst", ""), "default") << family;
  EXPECT_EQ((*routes)[0].value("dev", ""), "lo") << family;
}

class CaptureInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { addTestUser(kUid); }
};

// The order matters: guard and marker exist before the engine is created, Prepare precedes
// Activate, the kernel is inspected while capture is active, and Stop must then leave nothing
// behind.
TEST_F(CaptureInstallTest, InstallsTheFullTableAnswersQueuedPacketsAndRemovesItAll) {
  // The golden table text loads as it stands on this kernel.
  EXPECT_EQ(runTool("nft", {"-c", "-f", std::string(VELNOR_SOURCE_DIR) + "/tests/apptraffic/golden/capture_table.nft"}),
            "");

  // The dummy interface gives the machine a non-loopback address to which the receiver below can
  // bind.
  mustRun("ip", {"link", "add", "capt0", "type", "dummy"});
  mustRun("ip", {"addr", "add", "192.0.2.1/24", "dev", "capt0"});
  mustRun("ip", {"link", "set", "capt0", "up"});
  const std::string table = captureTableName(kUid);
  const std::string guard = guardTableName(kUid);
  // Guard table and marker stand for an earlier unfinished state. The engine must report capture
  // as not released because of the guard, and a completed install must remove both.
  mustRun("nft", {"-f", "-"}, "table inet " + guard + " { comment \"" + guardComment(kUid) + "\"; }");
  { std::ofstream(recoveryMarkerPath(kUid)) << ""; }
  ::chmod(recoveryMarkerPath(kUid).c_str(), 0600);

  Child host = spawn({"/bin/sleep", "600"}, SpawnOptions{.uid = kUid});
  // Right after the fork the child may still show the test's own user and program, so the engine
  // is created only once readHost sees the sleep program under kUid.
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(host.pid());
    return id.ok() && id->uid == kUid && id->executable.ends_with("/sleep");
  }));
  auto created = NewEngine(host.pid(), kUid);
  ASSERT_TRUE(created.ok()) << created.error().text();
  Engine& engine = **created;
  EXPECT_FALSE(engine.Status().captureReleased) << "the guard keeps capture reported";

  auto snapshot = DecodeSnapshot(snapshotJson().dump());
  ASSERT_TRUE(snapshot.ok());
  // errorOf turns success into an empty string, so a failure prints its message in the comparison.
  ASSERT_EQ(errorOf(engine.Prepare(&*snapshot)), "");
  ASSERT_EQ(errorOf(engine.Activate(kRevision)), "");
  EngineStatus s = engine.Status();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.systemProtectionState, "ready");

  // The journal names this process, in memory and in the kernel.
  const captureJournal journal = KernelCapture::journal(engine);
  EXPECT_EQ(journal.PID, ::getpid());
  EXPECT_EQ(journal.Start, startTimeOf(::getpid()));
  // The top byte of the mark is fixed and the mark is even. Adding one therefore gives a distinct
  // bypass mark without a carry: 0x5A345678 becomes 0x5A345679.
  EXPECT_EQ(journal.Mark >> 24, 0x5Au);
  EXPECT_EQ(journal.Mark % 2, 0u);
  // The range is 10000 plus a 16-bit number, so the highest table is 10000 + 65535 = 75535.
  EXPECT_GE(journal.Table, 10000);
  EXPECT_LE(journal.Table, 75535);
  // The journal is stored as the table's comment. Reading it back through the parser shows that a
  // later process could recover the same values from the kernel alone.
  auto comment = commentFromListing(runTool("nft", {"list", "table", "inet", table}));
  ASSERT_TRUE(comment.ok()) << comment.error().text();
  EXPECT_EQ(parseJournalComment(*comment, kUid).value(), journal);

  // Only prints; the checks below run the same whether or not the variable is set.
  if (std::getenv("VELNOR_SHOW_CAPTURE") != nullptr) {
    // For a look at what the kernel holds while capture is installed.
    const std::string routeTable = std::to_string(journal.Table);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"nft", "-j", "list", "table", "inet", table},
          {"nft", "list", "table", "inet", table}, {"ip", "-4", "-j", "rule", "show"}, {"ip", "-6", "-j", "rule", "show"},
          {"ip", "-4", "-j", "route", "show", "table", routeTable}, {"ip", "-6", "-j", "route", "show", "table", routeTable}}) {
      std::string command;
      for (const auto& a : args) command += a + " ";
      std::printf("$ %s\n%s\n", command.c_str(),
                  runTool(args[0].c_str(), std::vector<std::string>(args.begin() + 1, args.end())).c_str());
    }
  }
  // The bypass mark is the capture mark plus one; packets carrying it are looked for in the rules'
  // match expressions.
  ListedTable listed = listTable(table, journal.Mark + 1);
  EXPECT_EQ(listed.chains, (std::set<std::string>{"output:route:output", "prerouting:filter:prerouting"}));
  EXPECT_TRUE(listed.sets.count("capture_alive"));
  EXPECT_TRUE(listed.sets.count("system_lan4") && listed.sets.count("node4_tcp"));
  // The lower bound keeps the queue in the upper half of the 16-bit range, and 65535 is left out.
  EXPECT_GE(listed.queue, 32768);
  EXPECT_LE(listed.queue, 65534);
  EXPECT_TRUE(listed.queueBypass);
  EXPECT_EQ(listed.tproxyRules, 2);
  EXPECT_TRUE(listed.bypassMarkReturns);
  expectPolicyRouting("-4", journal);
  expectPolicyRouting("-6", journal);
  // runTool answers with text starting "<failed" when the command fails, so a failed listing here
  // means the guard table no longer exists.
  EXPECT_EQ(runTool("nft", {"list", "table", "inet", guard}).rfind("<failed", 0), 0u)
      << "the guard went with the install";
  struct stat st {};
  EXPECT_NE(::lstat(recoveryMarkerPath(kUid).c_str(), &st), 0) << "the marker went with the install";

  // A datagram of the user is queued, decided by the fallback "bypass" and,
  // uncaptured, reaches its destination while the helper keeps the lease.
  const auto queue = static_cast<unsigned>(listed.queue);
  // Zero differs from -1: the queue has a listener but has not been handed a packet yet.
  EXPECT_EQ(queuedPackets(queue), 0) << "the helper listens on the table's queue";
  int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5300);
  ::inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bash opens the /dev/udp path itself and sends the line as one datagram. It runs as kUid
  // because capture is installed for that user, while the receiving socket belongs to the test
  // process.
  RunResult sent = run({"/bin/bash", "-c", "echo queued > /dev/udp/192.0.2.1/5300"}, SpawnOptions{.uid = kUid});
  EXPECT_EQ(sent.status, 0) << sent.err;
  pollfd p{receiver, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[64] = {};
  // Six letters and the newline make seven bytes. The buffer is zeroed and one byte is held back,
  // so the text stays terminated for the next check.
  EXPECT_EQ(::recv(receiver, buf, sizeof buf - 1, 0), 7);
  EXPECT_STREQ(buf, "queued\n");
  ::close(receiver);
  // Arrival alone would not prove queueing, since a packet that skipped the queue would arrive as
  // well; the counter going from 0 to 1 does.
  EXPECT_EQ(queuedPackets(queue), 1) << "the datagram went through the queue";

  ASSERT_EQ(errorOf(engine.Stop()), "");
  s = engine.Status();
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.captureReleased);
  EXPECT_EQ(queuedPackets(queue), -1) << "the queue is closed";
  // After Stop the journal equals a default one, so no process, mark or table is still claimed in
  // memory.
  EXPECT_EQ(KernelCapture::journal(engine), captureJournal{});
  mustRun("ip", {"link", "del", "capt0"});
  EXPECT_EQ(leftovers(), "");
}

// Two helpers serve the same host process one after the other. The first is killed while capture
// is active, and the second must clear the remains before it answers.
TEST_F(CaptureInstallTest, NextHelperRemovesCaptureOfAKilledOneWhichNobodyTouchesWhileItLives) {
  ::mkdir("/tmp/bin", 0755);
  const std::string client = installFixture("control_client", "/tmp/bin/control_client");
  UniqueFd in, out;
  // The host process is itself the control client: the test writes requests to its standard input
  // and reads the answers from its standard output, through the channel.
  Child host = spawn({client, controlSocketPath(kUid)},
                     SpawnOptions{.uid = kUid, .stdinWriter = &in, .captureStdout = &out});
  LineChannel channel(std::move(in), std::move(out));
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(host.pid());
    return id.ok() && id->uid == kUid && id->executable == client;
  }));
  auto startHelper = [&] {
    Child helper = spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host.pid())});
    // Its answer shows start-up (and recovery) is over.
    EXPECT_TRUE(eventually([&] { return channel.ask(R"(json {"method":"status"})").find("\"supported\"") != std::string::npos; },
                           60000));
    // The helper is handed back only after a status answer or the end of the wait, so callers may
    // inspect the kernel without a further delay.
    return helper;
  };

  Child first = startHelper();
  // The snapshot travels as a string inside the request, so it is dumped once by itself and again,
  // escaped, with the message.
  Json prepare = {{"method", "prepare"}, {"snapshot", snapshotJson().dump()}};
  Json answer = Json::parse(channel.ask("json " + prepare.dump(), 60000), nullptr, false);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  // The revision holds only hex digits, so it can be spliced into the request text without
  // escaping.
  answer = Json::parse(channel.ask(R"(json {"method":"activate","revision":")" + kRevision + "\"}", 60000), nullptr, false);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  ASSERT_EQ(answer.value("active", false), true) << answer.dump();

  auto tools = trustedCaptureTools(kUid);
  ASSERT_TRUE(tools.ok());
  // The helper is a separate process, so its journal is read from the kernel and not from an
  // engine object. The result is checked twice: the read worked, and a journal was present.
  auto journal = KernelCapture::readJournal(*tools);
  ASSERT_TRUE(journal.ok() && journal->has_value());
  EXPECT_EQ((*journal)->PID, first.pid());

  // While the helper lives, neither recovery nor stale cleanup touches it.
  const std::string installed = leftovers();
  // Makes sure the saved text really contains the capture table; otherwise the equality checks
  // that follow would hold for an empty state too.
  ASSERT_NE(installed.find("table inet " + captureTableName(kUid)), std::string::npos);
  // Both entry points must refuse with the same error and change nothing, which the comparison
  // with the saved text confirms.
  EXPECT_EQ(errorOf(StartupRecovery(kUid)), "another capture helper is still running");
  EXPECT_EQ(errorOf(CleanupStale(kUid)), "another capture helper is still running");
  EXPECT_EQ(leftovers(), installed);

  // SIGKILL cannot be handled, so the helper gets no chance to clean up. Waiting reaps it, so its
  // pid does not linger as a zombie when the next helper starts.
  first.kill(SIGKILL);
  first.wait();
  EXPECT_EQ(leftovers(), installed) << "a killed helper leaves its capture";

  Child second = startHelper();
  EXPECT_EQ(leftovers(), "") << "the next helper removed it at start-up";
  answer = Json::parse(channel.ask(R"(json {"method":"status"})"), nullptr, false);
  // The default is true, so an answer without the field fails the check instead of passing as
  // inactive.
  EXPECT_EQ(answer.value("active", true), false) << answer.dump();

  // A separate run of the helper asks the running one to stop. The second helper must then end by
  // itself within 30 seconds, with exit code 0 and not through a signal.
  RunResult stopped = run({helperBinary(), "--stop", "--uid", std::to_string(kUid)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  int status = 0;
  ASSERT_TRUE(second.waitFor(30000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
