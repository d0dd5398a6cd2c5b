// Reading the kernel's inventory back as nft and ip print it: the tables of
// "nft -j list tables" / "nft -j list table", a table's comment from nft's
// text listing, and ip's JSON listings. Hostile kernel state is input like any other: everything here
// is parsed strictly and without side effects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/base/result.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

inline constexpr std::string_view kTextAmbiguousComment = "ambiguous capture ownership comment";
inline constexpr std::string_view kTextAnotherOwner = "capture table belongs to another owner";

// A member of a JSON object, its name matched without regard to case (an
// exact match wins). Null when absent or when `object` is not an object.
const Json* findMember(const Json& object, std::string_view name);

// One table object of an nft JSON listing.
struct NftTable {
  std::string name;
  std::string family;
  std::optional<std::string> comment;
};

// The table objects of an nft JSON listing: a top-level object whose
// "nftables" member is an array of objects. Table objects whose members have
// the wrong types are passed over; anything else malformed gives nothing.
std::optional<std::vector<NftTable>> parseNftTables(std::string_view listing);

// Whether `tables` holds a table of family inet named `name`.
bool hasInetTable(const std::vector<NftTable>& tables, std::string_view name);

// The inside of the one quoted comment line of an nft text listing ("nft list
// table ..."). A second comment, an unquoted one, or one holding a quote or
// a backslash: "ambiguous capture ownership comment"; none (or an empty one):
// "capture table belongs to another owner".
Result<std::string> commentFromListing(std::string_view listing);

// An ip JSON listing: an array of objects, or nothing when it is not one.
std::optional<std::vector<Json>> parseIpListing(std::string_view listing);

}  // namespace velnor
