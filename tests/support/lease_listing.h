// Reads the lease set out of nft's text listing for the tests that watch the
// helper renew it.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace velnor::test {

// Milliseconds left of each element, in listing order ("expires 1s420ms").
inline std::vector<int> leaseExpiriesMs(const std::string& listing) {
  static const std::regex expires(R"(expires (?:(\d+)s)?(?:(\d+)ms)?)");
  std::vector<int> left;
  for (std::sregex_iterator it(listing.begin(), listing.end(), expires), end; it != end; ++it) {
    int ms = 0;
    if ((*it)[1].matched) ms += std::stoi((*it)[1]) * 1000;
    if ((*it)[2].matched) ms += std::stoi((*it)[2]);
    left.push_back(ms);
  }
  return left;
}

}  // namespace velnor::test
