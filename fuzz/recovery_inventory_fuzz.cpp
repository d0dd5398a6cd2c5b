// The readers of kernel state that recovery trusts, over arbitrary tool
// output: nft's JSON and text listings, ip's JSON listings and the journal
// comment. None may crash, and what they accept must be consistent: an
// accepted journal comment writes back to a comment that parses the same, and
// an accepted table comment holds no quote or backslash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apptraffic/capture/capture_table.h"
#include "apptraffic/capture/recovery_inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto journal = velnor::parseJournalComment(text, 4242)) {
    auto again = velnor::parseJournalComment(journal->comment(), 4242);
    if (!again || !(*again == *journal)) std::abort();
  }
  if (auto comment = velnor::commentFromListing(text)) {
    if (comment->empty() || comment->find_first_of("\"\\") != std::string::npos) std::abort();
  }
  if (auto tables = velnor::parseNftTables(text)) (void)velnor::hasInetTable(*tables, "velnor_app_4242");
  (void)velnor::parseIpListing(text);
  return 0;
}
