// The kernel side of capture as text: the ownership journal kept in the
// capture table's comment, the table itself, the marks, route table and queue
// number drawn for one installation, and the reading of the kernel's
// policy rules and routes. Nothing here talks to the kernel; capture_linux,
// policy_routing_linux and recovery_linux do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apptraffic/base/result.h"

namespace velnor {

inline constexpr std::string_view kJournalPrefix = "velnor-app-traffic-v1:";
inline constexpr std::string_view kGuardCommentPrefix = "velnor-app-traffic-recovery-v1:";

inline constexpr std::string_view kTextOwnershipInvalid = "capture table ownership invalid";
inline constexpr std::string_view kTextPolicyConflict = "higher priority routing policy conflicts with application capture";
inline constexpr std::string_view kTextRouteTableInUse = "capture routing table is already in use";

// "velnor_app_<uid>": the user's capture table (family inet).
std::string captureTableName(uint32_t uid);
// "velnor_guard_<uid>" and its expected comment: the recovery guard table.
std::string guardTableName(uint32_t uid);
std::string guardComment(uint32_t uid);

// Which helper process installed a capture, and with which policy routing.
struct captureJournal {
  uint32_t UID = 0;
  int64_t PID = 0;
  std::string Start;  // start time of PID as /proc/<pid>/stat has it
  uint32_t Mark = 0;  // the capture mark of the policy rules
  int64_t Table = 0;  // the capture route table
  int64_t Priority = 0;

  // "velnor-app-traffic-v1:UID:PID:Start:Mark(hex):Table:Priority"
  std::string comment() const;
  bool operator==(const captureJournal&) const = default;
};

// Reads a journal comment back for `uid`; anything that is not a journal of
// this user with a plausible pid, mark, route table and priority 1 fails with
// "capture table ownership invalid". The start time comes back without
// leading zeros.
Result<captureJournal> parseJournalComment(std::string_view text, uint32_t uid);

// `text` as a JSON string literal (how nft takes a comment).
std::string jsonQuoted(std::string_view text);

// "0x" and lower-case hexadecimal without leading zeros.
std::string hexText(uint32_t value);
// The policy rules' fwmark selector: "0x<mark>/0xffffffff".
std::string fwmarkText(uint32_t mark);

// What one installation draws from the secure random source.
struct CaptureParameters {
  uint32_t captureMark = 0;  // 0x5A in the top byte, always even
  uint32_t bypassMark = 0;   // captureMark + 1
  int64_t routeTable = 0;    // 10000 to 75535
  int64_t priority = 1;
  uint16_t queueNumber = 0;  // 32768 to 65534
};
CaptureParameters captureParameters(const std::array<uint8_t, 8>& random);

// Everything the capture table's text is made of.
struct CaptureTableInput {
  std::string tableName;
  std::string quotedComment;  // jsonQuoted(journal.comment())
  std::string sets;           // system protection's set definitions, then node protection's
  std::string rules;          // node protection's rule lines, then system protection's
  uint32_t bypassMark = 0;
  uint32_t uid = 0;
  uint16_t queueNumber = 0;
  uint32_t captureMark = 0;
  uint16_t tcpPort = 0;
  uint16_t udpPort = 0;
};

// The full capture table; lines joined by single newlines, none at the end.
std::string captureTableText(const CaptureTableInput& input);

// The table that holds only the journal, created before anything else so
// that a crash from then on leaves a table naming its owner.
std::string journalTableText(std::string_view tableName, std::string_view quotedComment);

// The one transaction that replaces the journal table by the full table and,
// when `guardTable` is given, deletes the recovery guard with it.
std::string installTransaction(std::string_view tableName, std::string_view fullTable,
                               std::optional<std::string_view> guardTable);

// One policy rule as the kernel lists it: its priority (0 when it carries
// none) and the route table it looks up (0 when it looks none up).
struct PolicyRule {
  uint32_t priority = 0;
  uint32_t table = 0;
  bool operator==(const PolicyRule&) const = default;
};

// One route as the kernel lists it: its route table and its type (RTN_*).
struct TableRoute {
  uint32_t table = 0;
  uint8_t type = 0;
  bool operator==(const TableRoute&) const = default;
};

inline constexpr uint32_t kLocalRouteTable = 255;  // the kernel's "local" table
inline constexpr uint8_t kLocalRouteType = 2;      // RTN_LOCAL

// The conflict check on one family's policy rules: any rule of priority 0
// or 1 other than the standard "lookup local" one at 0 would be consulted
// before (or instead of) the capture rule.
Outcome checkPolicyRules(std::span<const PolicyRule> rules);

// Whether one family's routes hold any in route table `table`.
bool routeTableInUse(std::span<const TableRoute> routes, int64_t table);

// Whether a policy rule still looks up `table`, and whether a local route
// is still in it: what removal checks after deleting capture's own.
bool rulesNameTable(std::span<const PolicyRule> rules, int64_t table);
bool localRoutesNameTable(std::span<const TableRoute> routes, int64_t table);

}  // namespace velnor
