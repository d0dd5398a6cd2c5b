/*
 * Turns the text that nft and ip print into tables, objects and an owner comment. The JSON parsers
 * throw nothing on malformed text and return nullopt when the outer shape is wrong, while
 * commentFromListing reads nft's plain text line by line. JSON members are looked up through
 * findMember, which tolerates a different letter case.
 */
#include "apptraffic/capture/recovery_inventory.h"

#include <cctype>

namespace velnor {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A string member: absent leaves `out` alone; another type fails.
bool readText(const Json& object, std::string_view name, std::string& out) {
  const Json* member = findMember(object, name);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

// The last argument turns exceptions off, so bad input gives a discarded value that callers must
// test for first.
Json parseJson(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

const Json* findMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // An exact match wins over a folded one: with both "Name" and "name" present, "name" finds the
  // latter. The pointer returned refers into `object` and is valid only as long as that is.
  if (auto exact = object.find(std::string(name)); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::optional<std::vector<NftTable>> parseNftTables(std::string_view listing) {
  Json root = parseJson(listing);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const Json* items = findMember(root, "nftables");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  std::vector<NftTable> tables;
  for (const Json& item : *items) {
    if (!item.is_object()) return std::nullopt;
    const Json* table = findMember(item, "table");
    // Entries of other kinds are skipped, whereas an item that is no object rejects the whole
    // listing.
    if (table == nullptr || !table->is_object()) continue;
    NftTable entry;
    std::string comment;
    // Tells a table without a comment from one whose comment is empty; a null comment counts as
    // present and empty.
    bool hasComment = findMember(*table, "comment") != nullptr;
    if (!readText(*table, "name", entry.name) || !readText(*table, "family", entry.family) ||
        !readText(*table, "comment", comment))
      continue;
    if (hasComment) entry.comment = std::move(comment);
    tables.push_back(std::move(entry));
  }
  return tables;
}

bool hasInetTable(const std::vector<NftTable>& tables, std::string_view name) {
  for (const NftTable& table : tables) {
    // The family is compared too, since nft allows the same table name in several families.
    if (table.name == name && table.family == "inet") return true;
  }
  return false;
}

Result<std::string> commentFromListing(std::string_view listing) {
  std::string remembered;
  while (!listing.empty()) {
    auto newline = listing.find('\n');
    std::string_view line = trimmed(listing.substr(0, newline));
    listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
    if (!line.empty() && line.back() == ';') line.remove_suffix(1);
    constexpr std::string_view keyword = "comment ";
    // Only lines that begin with the keyword count, so a comment at the end of a rule is passed
    // over. The line `comment "abc";` has lost its semicolon by now and yields abc.
    if (line.substr(0, keyword.size()) != keyword) continue;
    std::string_view value = line.substr(keyword.size());
    // A lone quote is both front and back; the size test keeps it from counting as quoted and
    // `size() - 2` from wrapping around.
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    std::string_view inside = quoted ? value.substr(1, value.size() - 2) : std::string_view();
    // An empty first comment says nothing about the owner; it neither counts
    // as one nor makes a later one ambiguous.
    if (!remembered.empty() || !quoted || inside.find_first_of("\"\\") != std::string_view::npos)
      return Error(std::string(kTextAmbiguousComment));
    remembered = std::string(inside);
  }
  if (remembered.empty()) return Error(std::string(kTextAnotherOwner));
  return remembered;
}

std::optional<std::vector<Json>> parseIpListing(std::string_view listing) {
  Json root = parseJson(listing);
  if (root.is_discarded() || !root.is_array()) return std::nullopt;
  std::vector<Json> objects;
  for (Json& item : root) {
    // One item that is no object fails the whole listing, while an empty array is a valid, empty
    // result.
    if (!item.is_object()) return std::nullopt;
    objects.push_back(std::move(item));
  }
  return objects;
}

}  // namespace velnor
