#include "apptraffic/capture/recovery_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "apptraffic/capture/capture_linux.h"
#include "apptraffic/capture/policy_routing_linux.h"
#include "apptraffic/decision/proc_linux.h"
#include "apptraffic/capture/recovery_inventory.h"
#include "apptraffic/capture/recovery_marker_linux.h"

namespace velnor {

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(3);
constexpr auto kFlushLimit = std::chrono::seconds(1);
constexpr std::array<int, 2> kFamilies = {AF_INET, AF_INET6};

// Whether the table `name` of family inet is in nft's table inventory.
Result<bool> inventoryHolds(const captureTools& e, const std::string& name) {
  auto listing = e.nft->command(kCommandLimit, {"list", "tables"}, true);
  if (!listing) return listing.error();
  auto tables = parseNftTables(*listing);
  if (!tables) return Error("invalid firewall inventory");
  return hasInetTable(*tables, name);
}

}  // namespace

Result<std::optional<captureJournal>> KernelCapture::readJournal(const captureTools& e) {
  auto present = inventoryHolds(e, e.tableName);
  if (!present) return present.error();
  if (!*present) return std::optional<captureJournal>();
  auto listing = e.nft->command(kCommandLimit, {"list", "table", "inet", e.tableName}, true);
  if (!listing) return listing.error();
  auto tables = parseNftTables(*listing);
  if (!tables) return Error("invalid capture table");
  for (const NftTable& table : *tables) {
    if (table.comment && table.comment->size() >= kJournalPrefix.size() &&
        table.comment->starts_with(kJournalPrefix)) {
      auto journal = parseJournalComment(*table.comment, e.uid);
      if (!journal) return journal.error();
      return std::optional<captureJournal>(std::move(*journal));
    }
  }
  // nft's JSON listing may leave the comment out; its text listing has it.
  auto comment = tableCommentText(e, e.tableName);
  if (!comment) return comment.error();
  auto journal = parseJournalComment(*comment, e.uid);
  if (!journal) return journal.error();
  return std::optional<captureJournal>(std::move(*journal));
}

Result<std::string> KernelCapture::tableCommentText(const captureTools& e, const std::string& name) {
  auto listing = e.nft->command(kCommandLimit, {"list", "table", "inet", name});
  if (!listing) return listing.error();
  return commentFromListing(*listing);
}

Outcome KernelCapture::cleanupRules(const captureTools& tools, const captureJournal& remembered) {
  captureJournal journal = remembered;
  return removeCapture(tools, journal);
}

Outcome KernelCapture::removeCapture(const captureTools& e, captureJournal& remembered) {
  auto found = readJournal(e);
  if (!found) return found.error();
  const bool tableExists = found->has_value();
  captureJournal journal;
  if (tableExists) {
    journal = **found;
    std::array<char, kProcTextSize> buffer{};
    auto start = readProcStat(static_cast<pid_t>(journal.PID), buffer);
    if (start && *start == journal.Start && journal.PID != ::getpid())
      return Error("another capture helper is still running");
  } else {
    if (remembered.Mark == 0) return success();
    journal = remembered;
  }

  if (tableExists) {
    // Emptied first: from here on no packet is queued or marked.
    if (!e.nft->command(kFlushLimit, {"flush", "table", "inet", e.tableName}))
      return Error("capture rule removal could not be confirmed");
  }

  for (int family : kFamilies) {
    // Either may never have been added; the listings below are the proof.
    (void)deleteCaptureRule(family, journal.Priority, journal.Mark, journal.Table, kCommandLimit);
    (void)deleteCaptureRoute(family, journal.Table, kCommandLimit);

    auto rules = listPolicyRules(family, kCommandLimit);
    if (!rules) return rules.error();
    if (rulesNameTable(*rules, journal.Table)) return Error("capture policy cleanup incomplete");

    auto routes = listTableRoutes(family, kCommandLimit);
    if (!routes) return routes.error();
    if (localRoutesNameTable(*routes, journal.Table)) return Error("capture route cleanup incomplete");
  }

  if (tableExists) {
    if (auto deleted = e.nft->command(kCommandLimit, {"delete", "table", "inet", e.tableName}); !deleted)
      return deleted.error();
  }
  remembered = captureJournal{};
  return success();
}

Result<bool> KernelCapture::readRecoveryGuard(const captureTools& e) {
  const std::string name = guardTableName(e.uid);
  const std::string expected = guardComment(e.uid);
  auto present = inventoryHolds(e, name);
  if (!present) return present.error();
  if (!*present) return false;
  auto listing = e.nft->command(kCommandLimit, {"list", "table", "inet", name}, true);
  if (!listing) return listing.error();
  auto tables = parseNftTables(*listing);
  if (!tables) return Error("invalid recovery guard");
  for (const NftTable& table : *tables) {
    if (table.name == name && table.comment == expected) return true;
  }
  auto comment = tableCommentText(e, name);
  if (!comment) return comment.error();
  if (*comment == expected) return true;
  return Error("recovery guard belongs to another owner");
}

Result<bool> KernelCapture::recoveryGuardPresent(const captureTools& tools) { return readRecoveryGuard(tools); }

// The engine forgets the guard itself once this succeeded.
Outcome KernelCapture::removeRecoveryGuard(const captureTools& tools) { return removeGuard(tools); }

Outcome KernelCapture::removeGuard(const captureTools& e) {
  auto present = readRecoveryGuard(e);
  if (!present) return present.error();
  if (*present) {
    auto deleted = e.nft->command(kCommandLimit, {"delete", "table", "inet", guardTableName(e.uid)});
    if (!deleted) return deleted.error();
  }
  return removeRecoveryMarker(e.uid);
}

Outcome StartupRecovery(uint32_t uid) {
  auto tools = trustedCaptureTools(uid);
  if (!tools) return tools.error();
  auto journal = KernelCapture::readJournal(*tools);
  if (!journal) return journal.error();
  auto guard = KernelCapture::readRecoveryGuard(*tools);
  if (!guard) return guard.error();
  auto marker = recoveryMarkerExists(uid);
  if (!marker) return marker.error();
  if (!journal->has_value() && !*guard && !*marker) return success();
  captureJournal none;
  if (auto removed = KernelCapture::removeCapture(*tools, none); !removed) return removed;
  return KernelCapture::removeGuard(*tools);
}

Outcome CleanupStale(uint32_t uid) {
  auto tools = trustedCaptureTools(uid);
  if (!tools) return tools.error();
  captureJournal none;
  if (auto removed = KernelCapture::removeCapture(*tools, none); !removed) return removed;
  return KernelCapture::removeGuard(*tools);
}

}  // namespace velnor
