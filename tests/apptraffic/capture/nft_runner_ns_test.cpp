// nft text applied in process (libnftables) and through the nft program,
// against the real kernel in a private network namespace: both ways must
// build the same tables, fail with the same texts and keep their time
// limits. The capture table's queue rule is left out (this kernel may lack
// the queue expression); everything else of it loads here.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "apptraffic/capture/capture_table.h"
#include "apptraffic/capture/nft_runner_linux.h"
#include "apptraffic/protection/system_protection.h"
#include "apptraffic/protection/system_runtime_linux.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "apptraffic/base/strict_json.h"
#include "tests/support/no_capture.h"
#include "tests/support/lease_listing.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<NftRunner> runner(NftRunner::Kind kind) {
  auto made = kind == NftRunner::Kind::library ? NftRunner::library() : NftRunner::program();
  if (!made) throw std::runtime_error(made.error().text());
  return *made;
}

// The nft program, for looking at what either runner left in the kernel.
std::string listed(const std::string& object) {
  auto nft = trustedTool("nft");
  if (!nft) return nft.error().text();
  std::vector<std::string> args{"list"};
  for (size_t at = 0; at < object.size();) {
    size_t end = object.find(' ', at);
    if (end == std::string::npos) end = object.size();
    args.push_back(object.substr(at, end - at));
    at = end + 1;
  }
  auto out = commandTimeout(3s, *nft, "", args);
  return out ? *out : out.error().text();
}

// A capture-like table: the protection sets of this machine's empty record,
// the lease set, and rules that use them.
std::string tableText(const std::string& name) {
  return "table inet " + name + " {\n" + nftables(nullptr).sets +
         " set capture_alive { type inet_proto; flags timeout; timeout 2s; }\n"
         " chain output { type route hook output priority mangle; policy accept;\n"
         "  meta l4proto != @capture_alive return\n"
         "  ip daddr @system_lan4 return\n"
         "  meta skuid 4242 counter meta mark set 0x1000\n"
         " }\n}\n";
}

// A set with `count` interval elements: a script that takes the kernel a
// while to take in.
std::string largeScript(const std::string& table, int count) {
  std::string text = "table inet " + table + " {\n set big { type ipv4_addr; flags interval; elements = { ";
  for (int i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255);
  }
  return text + " }; }\n}\n";
}

struct Way {
  const char* name;
  NftRunner::Kind kind;
};
const Way kWays[] = {{"library", NftRunner::Kind::library}, {"program", NftRunner::Kind::program}};

TEST(NftRunner, BothWaysBuildTheSameTable) {
  std::vector<std::string> listings;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    auto nft = runner(way.kind);
    EXPECT_EQ(nft->kindName(), way.name);
    ASSERT_TRUE(nft->apply(3s, tableText("velnor_same")).ok());
    ASSERT_TRUE(nft->apply(1s, leaseScript("velnor_same")).ok());
    std::string table = listed("table inet velnor_same");
    // The lease elements' time left differs from run to run.
    EXPECT_EQ(test::leaseExpiriesMs(listed("set inet velnor_same capture_alive")).size(), 2u);
    table = table.substr(0, table.find("set capture_alive"));
    listings.push_back(table);
    ASSERT_TRUE(nft->command(3s, {"delete", "table", "inet", "velnor_same"}).ok());
  }
  EXPECT_EQ(listings[0], listings[1]);
  EXPECT_NE(listings[0].find("system_lan4"), std::string::npos) << listings[0];
}

TEST(NftRunner, ListingsAndCommandsReadTheSame) {
  auto program = runner(NftRunner::Kind::program);
  ASSERT_TRUE(program->apply(3s, tableText("velnor_listed")).ok());
  auto library = runner(NftRunner::Kind::library);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    auto fromLibrary = library->command(3s, {"list", "table", "inet", "velnor_listed"}, json);
    auto fromProgram = program->command(3s, {"list", "table", "inet", "velnor_listed"}, json);
    ASSERT_TRUE(fromLibrary.ok()) << fromLibrary.error().text();
    ASSERT_TRUE(fromProgram.ok()) << fromProgram.error().text();
    EXPECT_EQ(*fromLibrary, *fromProgram);
    if (json) {
      EXPECT_FALSE(Json::parse(*fromLibrary, nullptr, false).is_discarded()) << *fromLibrary;
    }
  }
  ASSERT_TRUE(library->command(3s, {"flush", "table", "inet", "velnor_listed"}).ok());
  EXPECT_EQ(listed("table inet velnor_listed").find("skuid"), std::string::npos);
  ASSERT_TRUE(library->command(3s, {"delete", "table", "inet", "velnor_listed"}).ok());
  EXPECT_EQ(listed("tables").find("velnor_listed"), std::string::npos);
}

TEST(NftRunner, ACheckCommitsNothingAndBadTextFailsWithNftsReason) {
  struct Case {
    const char* name;
    std::string script;
    bool checkOnly;
    bool ok;
    const char* reason;  // in the error text after the fixed prefix
    const char* shown;   // the faulty line, as nft shows it
  };
  const Case cases[] = {
      {"check of a good table", tableText("velnor_checked"), true, true, "", ""},
      {"syntax error", "table inet velnor_bad { chian output { } }\n", false, false, "syntax error", "chian"},
      {"unknown set", "add element inet velnor_absent capture_alive { tcp }\n", false, false, "No such file",
       "velnor_absent"},
      {"check of an unknown set", "add element inet velnor_absent capture_alive { tcp }\n", true, false,
       "No such file", "velnor_absent"},
      {"fault on the third line", "add table inet velnor_later\nadd chain inet velnor_later c\n"
       "add element inet velnor_later nosuchset { tcp }\n", false, false, "No such file",
       "/dev/stdin:3:"},
  };
  std::vector<std::string> errors[std::size(cases)];
  for (const Way& way : kWays) {
    auto nft = runner(way.kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      auto out = c.checkOnly ? nft->check(3s, c.script) : nft->apply(3s, c.script);
      ASSERT_EQ(out.ok(), c.ok) << (out ? *out : out.error().text());
      if (!c.ok) {
        // nft's own diagnosis, naming the faulty line, follows the fixed text.
        EXPECT_TRUE(out.error().text().starts_with("system capture command failed: /dev/stdin:")) << out.error().text();
        EXPECT_NE(out.error().text().find(c.shown), std::string::npos) << out.error().text();
        EXPECT_NE(out.error().text().find(std::string("Error: ") + c.reason), std::string::npos)
            << out.error().text();
        errors[&c - cases].push_back(out.error().text());
      }
      EXPECT_EQ(listed("tables").find("velnor_"), std::string::npos) << "nothing may be committed";
    }
  }
  // Word for word the same either way.
  for (const auto& texts : errors) {
    ASSERT_EQ(texts.size() % 2, 0u);
    if (!texts.empty()) {
      EXPECT_EQ(texts[0], texts[1]);
    }
  }
}

TEST(NftRunner, ARunPastItsLimitFailsLikeTheProgramsTimeOutAndTheRunnerGoesOn) {
  const std::string big = largeScript("velnor_big", 60000);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    auto nft = runner(way.kind);
    auto late = nft->apply(1ms, big);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().text().starts_with("system capture command failed:")) << late.error().text();
    if (way.kind == NftRunner::Kind::library) {
      EXPECT_EQ(late.error().text(), "system capture command failed: ");
      // A request still queued when its caller gave up never runs, so no
      // caller is told "failed" for a change that then happens.
      auto queued = nft->apply(1ms, "table inet velnor_abandoned { }\n");
      EXPECT_FALSE(queued.ok());
    }
    // The next run waits for the one in progress, then works.
    auto next = nft->apply(10s, "table inet velnor_next { }\n");
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(listed("tables").find("velnor_abandoned"), std::string::npos);
    (void)nft->command(10s, {"delete", "table", "inet", "velnor_big"});
    ASSERT_TRUE(nft->command(3s, {"delete", "table", "inet", "velnor_next"}).ok());
  }
}

TEST(NftRunner, RunnersOfSeveralEnginesWorkSideBySide) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &failures] {
      auto made = NftRunner::library();
      if (!made) {
        ++failures;
        return;
      }
      const std::string name = "velnor_side" + std::to_string(i);
      if (!(*made)->apply(3s, tableText(name))) ++failures;
      for (int round = 0; round < 20; ++round)
        if (!(*made)->apply(1s, leaseScript(name))) ++failures;
      if (!(*made)->command(3s, {"delete", "table", "inet", name})) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The lease watcher renews through whichever runner the engine has, and the
// status record names it.
struct NoCapture : CaptureBackend {
  void cancel(const installedCapture& installed) override {
    if (installed.context) installed.context->cancel();
  }
  captureStart startCapture(Engine&, const installedCapture& previous) override { return {previous, success()}; }
  Outcome cleanupRules(const captureTools&, const captureJournal&) override { return success(); }
  void closeCapture(Engine&, const installedCapture& installed) override {
    if (installed.context) installed.context->join();
  }
  Result<bool> recoveryGuardPresent(const captureTools&) override { return false; }
  Outcome removeRecoveryGuard(const captureTools&) override { return success(); }
};

TEST(NftRunner, TheLeaseIsRenewedThroughEitherWayAndTheStatusNamesIt) {
  auto created = NewEngine(::getpid(), ::getuid(), std::make_unique<NoCapture>());
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto& trusted = *created;
  EXPECT_EQ(trusted->Status().nftRunner, "library");
  EXPECT_EQ(trusted->Status().toJson()["nft_runner"], "library");
  // Each way in an engine made with it.
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    auto tools = trustedCaptureTools(::getuid());
    ASSERT_TRUE(tools.ok()) << tools.error().text();
    tools->nft = runner(way.kind);
    auto made = NewEngine(::getpid(), ::getuid(), std::make_unique<NoCapture>(), std::move(*tools));
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto& engine = *made;
    EXPECT_EQ(engine->Status().nftRunner, way.name);
    auto nft = runner(NftRunner::Kind::program);
    ASSERT_TRUE(nft->apply(3s, tableText(engine->tableName())).ok());
    auto context = std::make_shared<CaptureContext>();
    test::reportInstalled(*engine, context, 0x1000);
    engine->watchProtection(context);
    // Past the lease's lifetime: the elements are there and were renewed.
    std::this_thread::sleep_for(2500ms);
    auto left = test::leaseExpiriesMs(listed("set inet " + engine->tableName() + " capture_alive"));
    context->cancel();
    context->join();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_GT(left[0], 500);
    EXPECT_TRUE(engine->Status().systemProtectionError.empty()) << engine->Status().systemProtectionError;
    ASSERT_TRUE(nft->command(3s, {"delete", "table", "inet", engine->tableName()}).ok());
  }
}

}  // namespace
}  // namespace velnor
