// The window's settings: accounts, the stored file, the routing snapshot it
// hands the channel and the v2ray configuration it writes for the core,
// checked against the real v2ray from Debian on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "settings.h"
#include "store.h"
#include "tests/support/cores.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velnor::ui;

// Only lower-case digits pass, matching the stored form: the damaged-file cases below expect a
// user name of 64 'A's to be refused.
bool isHex(const std::string& text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A predictable random source for the pure logic: counts up.
RandomHex counting() {
  // The counter lives on the heap because a lambda's captures are copied with it. Copies of the
  // returned source go on with the same count instead of starting again at 1.
  auto next = std::make_shared<int>(0);
  return [next](std::size_t bytes) {
    std::ostringstream out;
    out << std::hex << ++*next;
    std::string digits = out.str();
    // Padded on the left to two digits per byte: the first call for 32 bytes gives 63 'a's and
    // then "1". The count must fit in that width, since the subtraction is unsigned.
    return std::string(bytes * 2 - digits.size(), 'a') + digits;
  };
}

Program program(const std::string& path, bool directory = false) {
  // A path such as "/" has no last component, so its name falls back to the whole path.
  // Directories carry no desktop id.
  return Program{path, fs::path(path).filename().string().empty() ? path : fs::path(path).filename().string(),
                 directory ? "" : "org.example.App.desktop", directory};
}

// Several tests below address these rules by position, so their order matters: 0 is the node rule,
// 1 the direct rule and 2 the disabled block rule.
Settings sample() {
  Settings settings;
  // One source serves the default account and all three rules. A fresh one for each call would
  // count from 1 again and hand out the same account twice.
  auto random = counting();
  EnsureDefaultAccount(settings, random);
  settings.port = 12080;
  settings.fallback = "global";
  settings.nodeServers = {"203.0.113.7:443", "[2001:db8::5]:8443"};
  Rule node = NewRule(settings, random);
  node.programs = {program("/usr/bin/curl"), program("/opt/tools", true)};
  node.action = "node";
  node.nodeTag = "tokyo";
  settings.rules.push_back(node);
  Rule direct = NewRule(settings, random);
  direct.programs = {program("/usr/bin/wget")};
  direct.action = "direct";
  // A leftover tag on a rule that is not for a node, so that the snapshot test can show it is left
  // out there.
  direct.nodeTag = "ignored-for-direct";
  settings.rules.push_back(direct);
  Rule block = NewRule(settings, random);
  block.programs = {program("/usr/bin/nc.openbsd")};
  block.action = "block";
  block.enabled = false;
  settings.rules.push_back(block);
  return settings;
}

TEST(UiSettings, SecureAccountsAre64HexDigitsAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string hex = SecureRandomHex(32);
    EXPECT_TRUE(isHex(hex, 64)) << hex;
    // insert() reports false in its second member when the value was already in the set, so a
    // repeat fails here.
    EXPECT_TRUE(seen.insert(hex).second);
  }
}

TEST(UiSettings, NewRulesGetTheirOwnIdAndAccountAndShowOnlyAPartOfIt) {
  Settings settings;
  EnsureDefaultAccount(settings, SecureRandomHex);
  // The set starts with the default account's user name, so a rule that drew the same one fails
  // the insert below just as two equal rules would.
  std::set<std::string> ids, users{settings.defaultUsername};
  for (int i = 0; i < 20; ++i) {
    Rule rule = NewRule(settings, SecureRandomHex);
    EXPECT_TRUE(isHex(rule.username, 64));
    EXPECT_TRUE(isHex(rule.password, 64));
    EXPECT_NE(rule.username, rule.password);
    EXPECT_TRUE(ids.insert(rule.id).second);
    EXPECT_TRUE(users.insert(rule.username).second);
    std::string shown = MaskedAccount(rule.username);
    EXPECT_EQ(shown.find(rule.username.substr(0, 12)), std::string::npos) << shown;
    EXPECT_LT(shown.size(), 20u);
    // The rule joins the settings before the next one is made, so each NewRule call is given
    // settings that hold the earlier rules.
    settings.rules.push_back(rule);
  }
  // The default account is kept once given.
  std::string user = settings.defaultUsername;
  EnsureDefaultAccount(settings, SecureRandomHex);
  EXPECT_EQ(settings.defaultUsername, user);
}

TEST(UiSettings, ARuleNeedsProgramsAndANodeTagForANode) {
  struct Case {
    std::vector<Program> programs;
    std::string action, tag;
    bool complete;
  } cases[] = {
      {{}, "direct", "", false},
      {{program("/usr/bin/curl")}, "node", "", false},
      {{program("/usr/bin/curl")}, "node", "direct", false},
      {{program("/usr/bin/curl")}, "node", "tokyo", true},
      {{program("/usr/bin/curl")}, "current", "", true},
      {{program("/usr/bin/curl")}, "block", "", true},
      {std::vector<Program>(65, program("/usr/bin/curl")), "direct", "", false},
  };
  // RuleProblem returns an empty text for a complete rule. The tag "direct" is refused for a node
  // although it isn't empty, as the core configuration has an outbound of its own by that name; 65
  // programs are too many even for an otherwise good rule.
  for (const auto& c : cases) {
    Rule rule;
    rule.programs = c.programs;
    rule.action = c.action;
    rule.nodeTag = c.tag;
    EXPECT_EQ(RuleProblem(rule).empty(), c.complete) << c.action << " " << c.tag << " " << c.programs.size();
  }
}

TEST(UiSettings, TheStoredFormKeepsEverythingInOrder) {
  Settings settings = sample();
  std::string error;
  auto back = SettingsFromJson(SettingsToJson(settings), error);
  ASSERT_TRUE(back) << error;
  // Equal texts alone would also result if writing dropped a field, because both sides would then
  // lack it. The checks below therefore look at single values in the restored settings.
  EXPECT_EQ(SettingsToJson(*back), SettingsToJson(settings));
  ASSERT_EQ(back->rules.size(), 3u);
  EXPECT_EQ(back->rules[0].programs[1].directory, true);
  EXPECT_EQ(back->rules[2].enabled, false);
  EXPECT_EQ(back->rules[1].username, settings.rules[1].username);
  EXPECT_EQ(back->nodeServers, settings.nodeServers);
}

TEST(UiSettings, DamagedFilesAreRefusedRatherThanGivenNewAccounts) {
  json good = json::parse(SettingsToJson(sample()));
  struct Case {
    const char* what;
    std::function<void(json&)> damage;
  } cases[] = {
      {"short password", [](json& j) { j["rules"][0]["password"] = "abc"; }},
      {"upper-case user", [](json& j) { j["rules"][0]["username"] = std::string(64, 'A'); }},
      {"shared user", [](json& j) { j["rules"][1]["username"] = j["rules"][0]["username"]; }},
      {"default user reused", [](json& j) { j["rules"][1]["username"] = j["default_username"]; }},
      {"repeated id", [](json& j) { j["rules"][1]["id"] = j["rules"][0]["id"]; }},
      {"unknown action", [](json& j) { j["rules"][0]["action"] = "proxy"; }},
      {"relative path", [](json& j) { j["rules"][0]["programs"][0]["path"] = "usr/bin/curl"; }},
      {"port 0", [](json& j) { j["port"] = 0; }},
      {"unknown fallback", [](json& j) { j["fallback_action"] = "direct"; }},
      {"other version", [](json& j) { j["version"] = 2; }},
      {"no rules", [](json& j) { j.erase("rules"); }},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy of the good document, so a refusal can only come from that
    // one change and not from an earlier case.
    json damaged = good;
    c.damage(damaged);
    std::string error;
    EXPECT_FALSE(SettingsFromJson(damaged.dump(), error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  std::string error;
  // The cases above are still well-formed JSON with bad contents. This one is cut off in the
  // middle, and must come back as a failure with no exception escaping to the caller.
  EXPECT_FALSE(SettingsFromJson("{\"version\": 1, ", error));
}

TEST(UiSettings, EndpointsAreAddressesWithPorts) {
  struct Case {
    const char* text;
    const char* ip;
    int port;
  } cases[] = {
      {"203.0.113.7:443", "203.0.113.7", 443},
      {"[2001:db8::5]:8443", "2001:db8::5", 8443},
      {"198.51.100.1:65535", "198.51.100.1", 65535},
      {"198.51.100.1:0", nullptr, 0},
      {"198.51.100.1:65536", nullptr, 0},
      {"198.51.100.1", nullptr, 0},
      {"node.example:443", nullptr, 0},
      {"2001:db8::5:443", nullptr, 0},
      {"[2001:db8::5]443", nullptr, 0},
      {"198.51.100.1:44a", nullptr, 0},
  };
  // A null ip marks text that must be refused. Ports run from 1 to 65535, and an IPv6 address
  // needs its brackets: "2001:db8::5:443" could be read as an address with no port. Host names are
  // refused too, so nothing here depends on a lookup.
  for (const auto& c : cases) {
    auto endpoint = ParseEndpoint(c.text);
    if (!c.ip) {
      EXPECT_FALSE(endpoint) << c.text;
      continue;
    }
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->ip, c.ip);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

TEST(UiSettings, TheSnapshotCarriesEveryRuleAndTheNodeProtectionOfItsRevision) {
  Settings settings = sample();
  // Different letters and lengths, so that a revision put where the runtime id belongs, or the
  // other way round, shows up in the comparisons.
  const std::string revision(64, 'b'), runtime(32, 'c');
  json snapshot = json::parse(SnapshotJson(settings, revision, runtime, counting()));
  EXPECT_EQ(snapshot["schema_version"], 2);
  EXPECT_EQ(snapshot["revision"], revision);
  EXPECT_EQ(snapshot["host"], "127.0.0.1");
  EXPECT_EQ(snapshot["port"], 12080);
  EXPECT_EQ(snapshot["fallback_action"], "global");
  EXPECT_EQ(snapshot["default_username"], settings.defaultUsername);
  ASSERT_EQ(snapshot["rules"].size(), 3u);
  const json& node = snapshot["rules"][0];
  EXPECT_EQ(node["id"], settings.rules[0].id);
  EXPECT_EQ(node["action"], "node");
  EXPECT_EQ(node["node_tag"], "tokyo");
  EXPECT_EQ(node["username"], settings.rules[0].username);
  EXPECT_EQ(node["password"], settings.rules[0].password);
  // The whole object is compared, so a missing key or an extra one fails as well as a wrong value.
  EXPECT_EQ(node["applications"][0],
            json({{"platform", "linux"}, {"path", "/usr/bin/curl"}, {"name", "curl"},
                  {"bundle_id", "org.example.App.desktop"}, {"match_kind", "executable"}}));
  EXPECT_EQ(node["applications"][1]["match_kind"], "directory");
  EXPECT_FALSE(snapshot["rules"][1].contains("node_tag")) << "a tag is only sent for node rules";
  EXPECT_EQ(snapshot["rules"][2]["enabled"], false);

  const json& protection = snapshot["node_protection"];
  EXPECT_EQ(protection["runtime_id"], runtime);
  EXPECT_EQ(protection["revision"], revision);
  EXPECT_EQ(protection["sequence"], 1);
  // The sample's two node servers become one protected node each, with ids that must differ.
  ASSERT_EQ(protection["nodes"].size(), 2u);
  EXPECT_TRUE(isHex(protection["nodes"][0]["node_id"], 64));
  EXPECT_NE(protection["nodes"][0]["node_id"], protection["nodes"][1]["node_id"]);
  // One stored server, "[2001:db8::5]:8443", becomes two endpoints without the brackets, one per
  // protocol. Arrays compare in order, so tcp has to come first.
  EXPECT_EQ(protection["nodes"][1]["endpoints"],
            json::parse(R"([{"ip":"2001:db8::5","port":8443,"protocol":"tcp"},
                            {"ip":"2001:db8::5","port":8443,"protocol":"udp"}])"));
}

// Gives each test a new directory under /tmp and removes it with its contents afterwards, so
// stored files never carry over from one test to the next.
class UiStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velnor-ui-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions along with the set-id and sticky bits, so
    // a stray special bit would also break the comparison.
    return st.st_mode & 07777;
  }
  std::string dir;
};

TEST_F(UiStore, RulesAreKeptPrivatelyAndRestored) {
  std::string path = dir + "/config/velnor-desktop/rules.json";
  std::string error;
  // Neither the file nor its directories exist yet. That counts as a first start with no rules,
  // not as an error, and the save below has to create the directories.
  auto empty = LoadSettings(path, error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(empty->rules.empty());

  ::umask(0);  // even so, nobody else may read the accounts
  Settings settings = sample();
  ASSERT_TRUE(SaveSettings(path, settings, error)) << error;
  ::umask(022);
  // With the umask cleared, a file created with the usual 0666 would keep that mode and be caught
  // here.
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir + "/config/velnor-desktop"), 0700u);
  auto back = LoadSettings(path, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(SettingsToJson(*back), SettingsToJson(settings));

  // A second save replaces the file whole and leaves nothing beside it.
  settings.rules.pop_back();
  ASSERT_TRUE(SaveSettings(path, settings, error)) << error;
  EXPECT_EQ(LoadSettings(path, error)->rules.size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/config/velnor-desktop"), fs::directory_iterator()), 1);
}

TEST_F(UiStore, AnUnreadableFileIsReportedAndLeftAlone) {
  std::string path = dir + "/rules.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadSettings reads it.
  std::ofstream(path) << "{\"version\": 1, \"rules\": [";
  std::string error;
  EXPECT_FALSE(LoadSettings(path, error));
  EXPECT_FALSE(error.empty());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"version\": 1, \"rules\": [");
}

// --- The core configuration, run by the real v2ray ---------------------------

// A TCP server on loopback that answers every connection with "pong".
class PongServer {
 public:
  PongServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for
    // port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening and the port is known. The loop ends when
    // accept fails, which the destructor brings about.
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        (void)!::write(client, "pong", 4);
        ::close(client);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept, join waits for it to leave,
  // and only then is the descriptor closed. Closed earlier, its number could be reused while the
  // thread still accepts on it.
  ~PongServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Connects through the core's SOCKS5 inbound with an account and returns
// what the far side said; empty when the core refused or dropped it.
std::string throughCore(uint16_t core, const std::string& user, const std::string& password, uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each read to three seconds, so a core that keeps the connection open but says nothing
  // yields an empty answer instead of hanging the test.
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(core);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // Sends one message and collects exactly `want` bytes, looping because TCP may deliver a reply
  // in pieces. An error, a timeout or an early close gives an empty string, which matches none of
  // the expected replies.
  auto exchange = [&](const std::string& out, std::size_t want) {
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return std::string();
    std::string in(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, in.data() + got, want - got);
      if (n <= 0) return std::string();
      got += static_cast<std::size_t>(n);
    }
    return in;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string method = exchange(std::string("\x05\x01\x02", 3), 2);
    // SOCKS5 password login puts a single length byte before each field, so neither may exceed 255
    // characters; the 64-digit accounts fit.
    std::string auth = std::string("\x01", 1) + char(user.size()) + user + char(password.size()) + password;
    if (method == std::string("\x05\x02", 2) && exchange(auth, 2) == std::string("\x01\x00", 2)) {
      // The explicit length is needed because the request contains zero bytes, at which a plain
      // literal would be cut off. It asks for a connection to the IPv4 address 127.0.0.1.
      std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
      // The port goes out high byte first: 8080 is 0x1f90, sent as 0x1f and then 0x90.
      connect += char(target >> 8);
      connect += char(target & 0xff);
      // An IPv4 reply is ten bytes: four of header, four of address and two of port. Only the
      // version and the success code are compared.
      if (exchange(connect, 10).substr(0, 2) == std::string("\x05\x00", 2)) {
        char buffer[16];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(UiStore, TheCoreConfigurationRoutesEachAccountToItsOutboundInTheRealV2ray) {
  Settings settings = sample();
  // The real core has to listen here, so the sample's fixed port gives way to one that is free at
  // the moment.
  settings.port = velnor::test::freeLoopbackPort();
  json config = json::parse(CoreConfigJson(settings));

  // The shape the core reads: one password inbound on loopback with every
  // account, and a routing rule per outbound.
  const json& inbound = config["inbounds"][0];
  EXPECT_EQ(inbound["listen"], "127.0.0.1");
  EXPECT_EQ(inbound["port"], settings.port);
  EXPECT_EQ(inbound["settings"]["auth"], "password");
  // The default account and one for each of the three rules, the disabled one included.
  EXPECT_EQ(inbound["settings"]["accounts"].size(), 4u);
  std::map<std::string, std::string> outboundOf;
  for (const auto& rule : config["routing"]["rules"])
    for (const auto& user : rule["user"]) outboundOf[user] = rule["outboundTag"];
  EXPECT_EQ(outboundOf[settings.defaultUsername], "proxy");
  EXPECT_EQ(outboundOf[settings.rules[0].username], "tokyo");
  EXPECT_EQ(outboundOf[settings.rules[1].username], "direct");
  EXPECT_EQ(outboundOf[settings.rules[2].username], "block");
  std::map<std::string, std::string> protocolOf;
  for (const auto& outbound : config["outbounds"]) protocolOf[outbound["tag"]] = outbound["protocol"];
  EXPECT_EQ(protocolOf, (std::map<std::string, std::string>{
                            {"proxy", "blackhole"}, {"direct", "freedom"}, {"block", "blackhole"}, {"tokyo", "blackhole"}}));

  std::string path = dir + "/core.json";
  std::string error;
  ASSERT_TRUE(WritePrivateFile(path, config.dump(2), error)) << error;
  EXPECT_EQ(mode(path), 0600u);
  // With -test the core only checks the configuration and exits, so the port is still free for the
  // real run below.
  auto test = velnor::test::run({"/usr/bin/v2ray", "-test", "-config", path});
  ASSERT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("Configuration OK"), std::string::npos) << test.out;

  // Run as written (with an access log added), the core sends the direct
  // rule's traffic out and swallows the others until real nodes are put in.
  config["log"]["access"] = dir + "/access.log";
  ASSERT_TRUE(WritePrivateFile(path, config.dump(2), error)) << error;
  velnor::test::Child core = velnor::test::spawn({"/usr/bin/v2ray", "-config", path});
  ASSERT_TRUE(velnor::test::waitForListener(settings.port));
  PongServer far;
  EXPECT_EQ(throughCore(settings.port, settings.rules[1].username, settings.rules[1].password, far.port()), "pong");
  EXPECT_EQ(throughCore(settings.port, settings.rules[0].username, settings.rules[0].password, far.port()), "");
  EXPECT_EQ(throughCore(settings.port, settings.rules[2].username, settings.rules[2].password, far.port()), "");
  // This user name got through a moment ago with its own password, so only the wrong password can
  // account for the empty answer.
  EXPECT_EQ(throughCore(settings.port, settings.rules[1].username, settings.rules[0].password, far.port()), "")
      << "an account with another rule's password is refused";
  // An empty answer does not tell a swallowed connection from a refused one, so the access log has
  // to show which outbound was chosen. It is polled because the core may write the line after the
  // connection has ended.
  auto logged = [&](const std::string& tag) {
    return velnor::test::eventually([&] {
      std::ifstream in(dir + "/access.log");
      std::string log(std::istreambuf_iterator<char>(in), {});
      return log.find("[" + tag + "]") != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("direct"));
  EXPECT_TRUE(logged("tokyo"));
  EXPECT_TRUE(logged("block"));
}

}  // namespace
