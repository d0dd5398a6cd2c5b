#include "apptraffic/capture/capture_linux.h"

#include <linux/netfilter.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "apptraffic/decision/flow_expiry_linux.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/proc_linux.h"
#include "apptraffic/capture/policy_routing_linux.h"
#include "apptraffic/capture/recovery_marker_linux.h"
#include "apptraffic/protection/system_discovery_linux.h"

namespace velnor {

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(3);
constexpr std::array<int, 2> kFamilies = {AF_INET, AF_INET6};

// Discovery of what must never be captured on this machine, run once before
// anything is installed. The watchers repeat it while capture runs.
Result<systemProtection> preflightDiscovery(const Engine& engine) {
  return discoverProtection(engine.uid());
}

}  // namespace

Outcome secureRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  return success();
}

std::unique_ptr<CaptureBackend> newKernelCapture() { return std::make_unique<KernelCapture>(); }

void KernelCapture::cancel(const installedCapture& installed) {
  if (installed.context) installed.context->cancel();
}

captureStart KernelCapture::startCapture(Engine& engine, const installedCapture& previous) {
  captureStart started{previous, success()};
  started.outcome = install(engine, started.installed);
  return started;
}

Outcome KernelCapture::install(Engine& e, installedCapture& record) {
  // What must stay uncaptured, known before anything is installed.
  auto discovered = preflightDiscovery(e);
  if (!discovered) return Error(std::string(kTextPreflight) + discovered.error().text());
  e.startProtection(std::move(*discovered));

  // A table of an earlier capture goes first.
  auto earlier = readJournal(e.tools());
  if (!earlier) return earlier.error();
  if (*earlier) {
    if (auto removed = removeCapture(e.tools(), record.journal); !removed) return removed;
  }

  // Policy rules that would be consulted before ours.
  for (int family : kFamilies) {
    auto rules = listPolicyRules(family, kCommandLimit);
    if (!rules) return rules.error();
    if (auto free = checkPolicyRules(*rules); !free) return free;
  }

  // Marks, route table and queue number of this installation.
  std::array<uint8_t, 8> bytes{};
  if (auto drawn = random_(bytes); !drawn) return drawn;
  const CaptureParameters params = captureParameters(bytes);
  record.captureMark = params.captureMark;
  record.bypassMark = params.bypassMark;
  record.routeTable = params.routeTable;
  record.priority = params.priority;

  // The route table must be unused.
  for (int family : kFamilies) {
    auto routes = listTableRoutes(family, kCommandLimit);
    if (!routes) return routes.error();
    if (routeTableInUse(*routes, params.routeTable)) return Error(std::string(kTextRouteTableInUse));
  }

  // The queue, answered from here on (routed flows are dropped while
  // the engine is paused). The engine holds the record with the marks the
  // packet step answers with before the first packet can arrive.
  auto queue = openNetfilterQueue(params.queueNumber);
  if (!queue) return queue.error();
  auto context = std::make_shared<CaptureContext>();
  // Kernel-side owner attribution where the kernel allows it; without it
  // (no cgroup v2, BPF refused) owners are found by walking /proc.
  if (auto attribution = kernelAttribution::start(e.uid())) context->holdAttribution(std::move(*attribution));
  record.context = context;
  e.installing(record);
  context->serveQueue(
      std::move(*queue),
      [&e](std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
        return e.decide(packet, mark, uid, uidPresent);
      },
      [&e, owner = std::weak_ptr<CaptureContext>(context)](const Error& error) {
        if (auto context = owner.lock()) queueFailed(e, context, error);
      });

  // The relays, whose ports the table's tproxy rules name.
  const Outcome opened = e.openRelays(record);
  e.installing(record);
  if (!opened) return opened;

  // The journal: this process, identified by pid and start time.
  std::array<char, kProcTextSize> statBuffer{};
  auto start = readProcStat(::getpid(), statBuffer);
  if (!start) return start.error();
  captureJournal journal;
  journal.UID = e.uid();
  journal.PID = ::getpid();
  journal.Start = std::string(*start);
  journal.Mark = params.captureMark;
  journal.Table = params.routeTable;
  journal.Priority = params.priority;
  record.journal = journal;
  const std::string comment = jsonQuoted(journal.comment());

  // The full table, checked before anything reaches the kernel.
  auto system = nftables(e.protection().get());
  auto nodes = nftables(e.nodeProtection().get(), params.bypassMark);
  CaptureTableInput input;
  input.tableName = e.tableName();
  input.quotedComment = comment;
  input.sets = system.sets + nodes.sets;
  input.rules = nodes.rules + system.rules;
  input.bypassMark = params.bypassMark;
  input.uid = e.uid();
  input.queueNumber = params.queueNumber;
  input.captureMark = params.captureMark;
  input.tcpPort = record.tcpPort;
  input.udpPort = record.udpPort;
  const std::string table = captureTableText(input);
  if (auto checked = e.nft().check(kCommandLimit, table); !checked) return checked.error();

  // From here on a crash leaves a table that names its owner.
  if (auto created = e.nft().apply(kCommandLimit, journalTableText(e.tableName(), comment)); !created)
    return created.error();

  // Captured packets go to the loopback device.
  for (int family : kFamilies) {
    if (auto route = addCaptureRoute(family, params.routeTable, kCommandLimit); !route) return route;
    if (auto rule = addCaptureRule(family, params.priority, params.captureMark, params.routeTable, kCommandLimit);
        !rule)
      return rule;
  }

  // The full table replaces the journal table, and takes over from a
  // recovery guard, in one transaction.
  auto guard = readRecoveryGuard(e.tools());
  if (!guard) return guard.error();
  const std::string guardName = guardTableName(e.uid());
  std::optional<std::string_view> guardTable;
  if (*guard) guardTable = guardName;
  if (auto installed = e.nft().apply(kCommandLimit, installTransaction(e.tableName(), table, guardTable));
      !installed)
    return installed.error();

  // Protection is in force; the marker of an unfinished installation goes.
  e.protectionInForce();
  if (auto removed = removeRecoveryMarker(e.uid()); !removed) return removed;

  // The flow sweep, the lease and the discovery watcher start.
  startCaptureTasks(e, context);
  return success();
}

// The engine has taken protection out of force before (a stop or an undone
// installation).
void KernelCapture::closeCapture(Engine& e, const installedCapture& installed) {
  // Cancel, then the queue stops deciding, the relays close and the tasks
  // end, in that order.
  if (installed.context) {
    installed.context->close([&] { e.closeRelays(installed); });
  } else {
    e.closeRelays(installed);
  }
  // Every remembered flow goes with the capture, and so do their sessions.
  e.captureClosed();
}

// A receive failure of the queue stops application routing. The context of
// a capture being closed is cancelled first, so closing is no failure.
void KernelCapture::queueFailed(Engine& e, const std::shared_ptr<CaptureContext>& context, const Error& error) {
  e.failProtection(context, error.text());
}

// The capture's own timed tasks, each on its lane of `context`, start in
// this order once the table is in force: flow expiry, then the lease and
// heartbeat watcher, then the protection discovery watcher.
void KernelCapture::startCaptureTasks(Engine& e, const std::shared_ptr<CaptureContext>& context) {
  expireFlows(e.flows(), context);
  e.watchProtection(context);
  e.watchProtectionDiscovery(context);
}

}  // namespace velnor
