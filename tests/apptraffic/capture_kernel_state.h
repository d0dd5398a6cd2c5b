// Kernel state for the capture and recovery tests, read and made with the
// real nft and ip tools in the test's private network namespace.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apptraffic/capture/capture_table.h"
#include "apptraffic/decision/proc_linux.h"
#include "apptraffic/capture/recovery_inventory.h"
#include "apptraffic/base/tool_runner_linux.h"

namespace velnor::test {

inline std::string toolPath(const char* name) {
  auto path = trustedTool(name);
  return path ? *path : std::string("/usr/sbin/") + name;
}

// Runs nft or ip; the output, or "<failed: text>".
inline std::string runTool(const char* name, const std::vector<std::string>& args, std::string_view input = "") {
  auto out = commandTimeout(std::chrono::seconds(10), toolPath(name), input, args);
  return out ? *out : "<failed: " + out.error().text() + ">";
}

inline void mustRun(const char* name, const std::vector<std::string>& args, std::string_view input = "") {
  auto out = commandTimeout(std::chrono::seconds(10), toolPath(name), input, args);
  ASSERT_TRUE(out.ok()) << name << " " << (args.empty() ? "" : args[0]) << ": " << out.error().text();
}

// Every table, every policy rule beyond the system's three and every local
// route outside the local table, described; empty when there is none.
inline std::string leftovers() {
  std::string found;
  auto tables = parseNftTables(runTool("nft", {"-j", "list", "tables"}));
  if (!tables) return "<nft inventory unreadable>";
  for (const auto& t : *tables) found += "table " + t.family + " " + t.name + "; ";
  for (const char* family : {"-4", "-6"}) {
    auto rules = parseIpListing(runTool("ip", {family, "-j", "rule", "show"}));
    if (!rules) return "<ip rules unreadable>";
    for (const Json& rule : *rules) {
      const Json* table = findMember(rule, "table");
      std::string name = table == nullptr ? "" : table->is_string() ? table->get<std::string>() : table->dump();
      if (name != "local" && name != "main" && name != "default") found += std::string(family) + " rule " + rule.dump() + "; ";
    }
    auto routes = parseIpListing(runTool("ip", {family, "-j", "route", "show", "table", "all", "type", "local"}));
    if (!routes) return "<ip routes unreadable>";
    for (const Json& route : *routes) {
      const Json* table = findMember(route, "table");
      if (table != nullptr && *table != "local") found += std::string(family) + " route " + route.dump() + "; ";
    }
  }
  return found;
}

// What an installation leaves once its journal table, local routes and
// policy rules are in place and before the full table replaces the journal
// table (or, without `table`, before the journal table was created).
inline void installInterruptedStart(const captureJournal& journal, bool table = true) {
  if (table) {
    mustRun("nft", {"-f", "-"},
            journalTableText(captureTableName(journal.UID), jsonQuoted(journal.comment())));
  }
  const std::string routeTable = std::to_string(journal.Table);
  for (const char* family : {"-4", "-6"}) {
    mustRun("ip", {family, "route", "add", "local", family[1] == '4' ? "0.0.0.0/0" : "::/0", "dev", "lo", "table",
                   routeTable});
    mustRun("ip", {family, "rule", "add", "priority", "1", "fwmark", fwmarkText(journal.Mark), "lookup", routeTable});
  }
}

// Start time of a live process as its journal would record it.
inline std::string startTimeOf(pid_t pid) {
  std::array<char, kProcTextSize> buffer{};
  auto start = readProcStat(pid, buffer);
  return start ? std::string(*start) : std::string();
}

}  // namespace velnor::test
