/*
 * Turns the values of one installation into nft text, reads the ownership journal back and
 * inspects listed policy rules and routes, keeping no state of its own. KernelCapture::install
 * passes eight random bytes to captureParameters, and the resulting marks and route table go into
 * both the journal comment and the table text. The journal table is applied first, then
 * installTransaction swaps in the full one. The comment writer and parseJournalComment must change
 * together, as must the ranges that captureParameters produces and the parser accepts.
 */
#include "apptraffic/capture/capture_table.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "apptraffic/capture/recovery_inventory.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

namespace {

// Digits only (no sign, prefix or separator), no overflow of 64 bits.
std::optional<uint64_t> parseUnsigned(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool hex = base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!digit && !hex) return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string captureTableName(uint32_t uid) { return "velnor_app_" + std::to_string(uid); }
std::string guardTableName(uint32_t uid) { return "velnor_guard_" + std::to_string(uid); }
std::string guardComment(uint32_t uid) { return std::string(kGuardCommentPrefix) + std::to_string(uid); }

std::string hexText(uint32_t value) {
  // At most 11 bytes are used: the prefix, eight digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

// The full mask compares all 32 bits, so the capture rule does not match the bypass mark, which
// differs from the capture mark only in its lowest bit.
std::string fwmarkText(uint32_t mark) { return hexText(mark) + "/0xffffffff"; }

std::string captureJournal::comment() const {
  char mark[16];
  // Written without "0x", because the parser accepts only hexadecimal digits in this field.
  std::snprintf(mark, sizeof mark, "%x", Mark);
  return std::string(kJournalPrefix) + std::to_string(UID) + ":" + std::to_string(PID) + ":" + Start + ":" + mark +
         ":" + std::to_string(Table) + ":" + std::to_string(Priority);
}

Result<captureJournal> parseJournalComment(std::string_view text, uint32_t uid) {
  const Error invalid{std::string(kTextOwnershipInvalid)};
  if (text.substr(0, kJournalPrefix.size()) != kJournalPrefix) return invalid;
  std::string_view rest = text.substr(kJournalPrefix.size());
  std::vector<std::string_view> fields;
  // The last field is stored before the loop ends, and empty fields are kept, so "1::2" yields
  // three fields and its empty one is later refused as a number.
  for (;;) {
    auto colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.size() != 6) return invalid;
  std::array<uint64_t, 6> values{};
  for (size_t i = 0; i < fields.size(); ++i) {
    auto value = parseUnsigned(fields[i], i == 3 ? 16 : 10);
    if (!value) return invalid;
    values[i] = *value;
  }
  // Compared in 64 bits before any narrowing, so an oversized number cannot wrap round to this
  // user's uid.
  if (values[0] != uid) return invalid;
  if (values[1] < 1 || values[1] > 2147483647) return invalid;
  if (values[3] < 1 || values[3] > 4294967295) return invalid;
  // Exactly the span captureParameters can draw: 10000 plus a 16-bit number.
  if (values[4] < 10000 || values[4] > 75535) return invalid;
  if (values[5] != 1) return invalid;
  captureJournal journal;
  journal.UID = uid;
  journal.PID = static_cast<int64_t>(values[1]);
  journal.Start = std::to_string(values[2]);
  journal.Mark = static_cast<uint32_t>(values[3]);
  journal.Table = static_cast<int64_t>(values[4]);
  journal.Priority = 1;
  return journal;
}

std::string jsonQuoted(std::string_view text) { return Json(std::string(text)).dump(); }

CaptureParameters captureParameters(const std::array<uint8_t, 8>& b) {
  auto be32 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  auto table = static_cast<uint32_t>((b[4] << 8) | b[5]);
  auto queue = static_cast<uint32_t>((b[6] << 8) | b[7]);
  CaptureParameters p;
  // The mask drops the first random byte and the lowest bit. Bytes 12 34 56 79 (hex) give capture
  // mark 0x5A345678 and bypass mark 0x5A345679.
  p.captureMark = 0x5A000000u | (be32 & 0x00FFFFFEu);
  p.bypassMark = p.captureMark | 1u;
  p.routeTable = 10000 + static_cast<int64_t>(table);
  p.priority = 1;
  // The remainder is at most 32766, so the sum ends at 65534 and fits 16 bits; a drawn 65535
  // leaves remainder 1 and gives 32769.
  p.queueNumber = static_cast<uint16_t>(32768 + queue % 32767);
  return p;
}

std::string captureTableText(const CaptureTableInput& in) {
  const std::string captureMark = hexText(in.captureMark);
  // Rule order matters in the output chain: the exemptions return before anything can be marked or
  // queued. The capture_alive entries expire after two seconds unless renewed, and from then on
  // traffic returns uncaptured. In this route-type chain a changed mark triggers a new route
  // lookup, which is how marked packets reach loopback and then the tproxy rules in prerouting.
  const std::vector<std::string> lines = {
      "table inet " + in.tableName + " {",
      " comment " + in.quotedComment,
      " " + in.sets,
      " set capture_alive { type inet_proto; flags timeout; timeout 2s; elements = { tcp timeout 2s, udp timeout 2s "
      "}; }",
      " chain output {",
      "  type route hook output priority mangle; policy accept;",
      "  meta mark " + hexText(in.bypassMark) + " return",
      "  meta skuid != " + std::to_string(in.uid) + " return",
      "  ip daddr { 127.0.0.0/8, 224.0.0.0/4, 255.255.255.255 } return",
      "  ip6 daddr { ::1, ff00::/8, fe80::/10 } return",
      "  meta l4proto udp udp dport { 67, 68, 546, 547 } return",
      "  meta l4proto tcp ct direction reply return",
      in.rules,
      "  meta l4proto != @capture_alive return",
      // A TCP connection taken to the relay (its conntrack entry got the
      // capture mark when its SYN reached the relay, see prerouting) goes on
      // there without a verdict per packet: while its relay session lives the
      // packet step would capture every later packet unchecked, and once the
      // session has ended what still comes goes the way the flow went, as the
      // packet step sends an ended flow's last packets. Every SYN is still
      // queued and decided, owner check included.
      "  tcp flags ! syn ct mark " + captureMark + " meta mark set " + captureMark + " return",
      "  meta l4proto { tcp, udp } queue num " + std::to_string(in.queueNumber) + " bypass",
      " }",
      " chain prerouting {",
      "  type filter hook prerouting priority mangle; policy accept;",
      "  iifname \"lo\" meta mark " + captureMark + " meta l4proto tcp ct mark set " + captureMark +
          " tproxy to :" + std::to_string(in.tcpPort) + " accept",
      "  iifname \"lo\" meta mark " + captureMark + " meta l4proto udp tproxy to :" + std::to_string(in.udpPort) +
          " accept",
      // The relay listeners bind every address: anything else addressed to
      // their ports (another local user, a host on the network) never
      // reaches them. Only this host's own addresses: forwarded traffic to
      // the same port numbers elsewhere is not the relays'.
      "  fib daddr type local meta l4proto tcp th dport " + std::to_string(in.tcpPort) + " drop",
      "  fib daddr type local meta l4proto udp th dport " + std::to_string(in.udpPort) + " drop",
      " }",
      "}",
  };
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The comment is inserted as given, so it must already be quoted by jsonQuoted.
std::string journalTableText(std::string_view tableName, std::string_view quotedComment) {
  return "table inet " + std::string(tableName) + " { comment " + std::string(quotedComment) + "; }";
}

std::string installTransaction(std::string_view tableName, std::string_view fullTable,
                               std::optional<std::string_view> guardTable) {
  // Without the delete, nft would add the definitions to the existing table instead of replacing
  // it. Deleting an absent table fails the whole transaction, so the journal table must already
  // exist, and a guard is named only when present.
  std::string text = "delete table inet " + std::string(tableName) + "\n" + std::string(fullTable);
  if (guardTable) text += "\ndelete table inet " + std::string(*guardTable);
  return text;
}

Outcome checkPolicyRules(std::span<const PolicyRule> rules) {
  for (const PolicyRule& rule : rules) {
    // Capture's own rule has priority 1, so larger numbers are consulted later and cannot pre-empt
    // it. A leftover capture rule would count as a conflict too, which is why install removes an
    // earlier capture first.
    if (rule.priority > 1) continue;
    if (rule.priority == 0 && rule.table == kLocalRouteTable) continue;
    return Error(std::string(kTextPolicyConflict));
  }
  return success();
}

namespace {

// Widening the listed number instead of narrowing the wanted one keeps an out-of-range table from
// matching by truncation.
bool sameTable(uint32_t listed, int64_t table) { return table >= 0 && static_cast<int64_t>(listed) == table; }

}  // namespace

// Routes of every type count here, since a new installation needs a table nobody else uses.
bool routeTableInUse(std::span<const TableRoute> routes, int64_t table) {
  for (const TableRoute& route : routes)
    if (sameTable(route.table, table)) return true;
  return false;
}

bool rulesNameTable(std::span<const PolicyRule> rules, int64_t table) {
  for (const PolicyRule& rule : rules)
    if (sameTable(rule.table, table)) return true;
  return false;
}

bool localRoutesNameTable(std::span<const TableRoute> routes, int64_t table) {
  // Other route types in the same table are ignored, so they do not make capture's local routes
  // look as if they were still there.
  for (const TableRoute& route : routes)
    if (route.type == kLocalRouteType && sameTable(route.table, table)) return true;
  return false;
}

}  // namespace velnor
