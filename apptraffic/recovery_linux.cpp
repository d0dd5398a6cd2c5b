#include "apptraffic/recovery_linux.h"

#include <unistd.h>

#include <array>

#include "apptraffic/capture_linux.h"
#include "apptraffic/proc_linux.h"
#include "apptraffic/recovery_inventory.h"
#include "apptraffic/recovery_marker_linux.h"
#include "apptraffic/tool_runner_linux.h"

namespace velnor {

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(3);
constexpr auto kFlushLimit = std::chrono::seconds(1);
constexpr std::array<const char*, 2> kFamilies = {"-4", "-6"};

Result<std::unique_ptr<Engine>> recoveryRecord(uint32_t uid) {
  auto nft = trustedTool("nft");
  if (!nft) return nft.error();
  auto ip = trustedTool("ip");
  if (!ip) return ip.error();
  return KernelCapture::recoveryEngine(uid, std::move(*nft), std::move(*ip));
}

// Whether the table `name` of family inet is in nft's table inventory.
Result<bool> inventoryHolds(const Engine& e, const std::string& name) {
  auto listing = e.commandTimeout(kCommandLimit, e.nft(), "", {"-j", "list", "tables"});
  if (!listing) return listing.error();
  auto tables = parseNftTables(*listing);
  if (!tables) return Error("invalid firewall inventory");
  return hasInetTable(*tables, name);
}

}  // namespace

std::unique_ptr<Engine> KernelCapture::recoveryEngine(uint32_t uid, std::string nft, std::string ip) {
  std::unique_ptr<Engine> engine(new Engine());
  engine->uid_ = uid;
  engine->nft_ = std::move(nft);
  engine->ip_ = std::move(ip);
  engine->tableName_ = captureTableName(uid);
  return engine;
}

Result<std::optional<CaptureJournal>> KernelCapture::readJournal(const Engine& e) {
  auto present = inventoryHolds(e, e.tableName_);
  if (!present) return present.error();
  if (!*present) return std::optional<CaptureJournal>();
  auto listing = e.commandTimeout(kCommandLimit, e.nft_, "", {"-j", "list", "table", "inet", e.tableName_});
  if (!listing) return listing.error();
  auto tables = parseNftTables(*listing);
  if (!tables) return Error("invalid capture table");
  for (const NftTable& table : *tables) {
    if (table.comment && table.comment->size() >= kJournalPrefix.size() &&
        table.comment->starts_with(kJournalPrefix)) {
      auto journal = parseJournalComment(*table.comment, e.uid_);
      if (!journal) return journal.error();
      return std::optional<CaptureJournal>(std::move(*journal));
    }
  }
  // nft's JSON listing may leave the comment out; its text listing has it.
  auto comment = tableCommentText(e, e.tableName_);
  if (!comment) return comment.error();
  auto journal = parseJournalComment(*comment, e.uid_);
  if (!journal) return journal.error();
  return std::optional<CaptureJournal>(std::move(*journal));
}

Result<std::string> KernelCapture::tableCommentText(const Engine& e, const std::string& name) {
  auto listing = e.commandTimeout(kCommandLimit, e.nft_, "", {"list", "table", "inet", name});
  if (!listing) return listing.error();
  return commentFromListing(*listing);
}

Outcome KernelCapture::cleanupRules(Engine& e) {
  auto found = readJournal(e);
  if (!found) return found.error();
  const bool tableExists = found->has_value();
  CaptureJournal journal;
  if (tableExists) {
    journal = **found;
    std::array<char, kProcTextSize> buffer{};
    auto start = readProcStat(static_cast<pid_t>(journal.PID), buffer);
    if (start && *start == journal.Start && journal.PID != ::getpid())
      return Error("another capture helper is still running");
  } else {
    if (e.journal_.Mark == 0) return success();
    journal = e.journal_;
  }

  if (tableExists) {
    // Emptied first: from here on no packet is queued or marked.
    if (!e.commandTimeout(kFlushLimit, e.nft_, "", {"flush", "table", "inet", e.tableName_}))
      return Error("capture rule removal could not be confirmed");
  }

  const std::string table = std::to_string(journal.Table);
  for (const char* family : kFamilies) {
    const std::string all = family[1] == '4' ? "0.0.0.0/0" : "::/0";
    // Either may never have been added; the listings below are the proof.
    (void)e.commandTimeout(kCommandLimit, e.ip_, "",
                           {family, "rule", "del", "priority", std::to_string(journal.Priority), "fwmark",
                            fwmarkText(journal.Mark), "lookup", table});
    (void)e.commandTimeout(kCommandLimit, e.ip_, "", {family, "route", "del", "local", all, "dev", "lo", "table", table});

    auto rules = e.commandTimeout(kCommandLimit, e.ip_, "", {family, "-j", "rule", "show"});
    if (!rules) return rules.error();
    auto ruleLeft = listingNamesTable(*rules, journal.Table);
    if (!ruleLeft) return Error("cannot verify policy cleanup");
    if (*ruleLeft) return Error("capture policy cleanup incomplete");

    auto routes =
        e.commandTimeout(kCommandLimit, e.ip_, "", {family, "-j", "route", "show", "table", "all", "type", "local"});
    if (!routes) return routes.error();
    auto routeLeft = listingNamesTable(*routes, journal.Table);
    if (!routeLeft) return Error("cannot verify capture route cleanup");
    if (*routeLeft) return Error("capture route cleanup incomplete");
  }

  if (tableExists) {
    if (auto deleted = e.commandTimeout(kCommandLimit, e.nft_, "", {"delete", "table", "inet", e.tableName_}); !deleted)
      return deleted.error();
  }
  e.journal_ = CaptureJournal{};
  return success();
}

Result<bool> KernelCapture::readRecoveryGuard(const Engine& e) {
  const std::string name = guardTableName(e.uid_);
  const std::string expected = guardComment(e.uid_);
  auto present = inventoryHolds(e, name);
  if (!present) return present.error();
  if (!*present) return false;
  auto listing = e.commandTimeout(kCommandLimit, e.nft_, "", {"-j", "list", "table", "inet", name});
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

Result<bool> KernelCapture::recoveryGuardPresent(Engine& engine) { return readRecoveryGuard(engine); }

Outcome KernelCapture::removeRecoveryGuard(Engine& e) {
  auto present = readRecoveryGuard(e);
  if (!present) return present.error();
  if (*present) {
    auto deleted = e.commandTimeout(kCommandLimit, e.nft_, "", {"delete", "table", "inet", guardTableName(e.uid_)});
    if (!deleted) return deleted.error();
  }
  {
    std::lock_guard lock(e.mu_);
    e.recovering_ = false;
  }
  return removeRecoveryMarker(e.uid_);
}

Outcome StartupRecovery(uint32_t uid) {
  auto record = recoveryRecord(uid);
  if (!record) return record.error();
  Engine& e = **record;
  auto journal = KernelCapture::readJournal(e);
  if (!journal) return journal.error();
  auto guard = KernelCapture::readRecoveryGuard(e);
  if (!guard) return guard.error();
  auto marker = recoveryMarkerExists(uid);
  if (!marker) return marker.error();
  if (!journal->has_value() && !*guard && !*marker) return success();
  KernelCapture capture;
  if (auto removed = capture.cleanupRules(e); !removed) return removed;
  return capture.removeRecoveryGuard(e);
}

Outcome CleanupStale(uint32_t uid) {
  auto record = recoveryRecord(uid);
  if (!record) return record.error();
  KernelCapture capture;
  if (auto removed = capture.cleanupRules(**record); !removed) return removed;
  return capture.removeRecoveryGuard(**record);
}

}  // namespace velnor
