// Reading the "name=value" reports that the project's test programs print,
// and the percentiles the campaign and benchmark programs give of them.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace velnor::test {

// The value of `name=` in `report` (up to the next space or line end); empty
// when it is not there.
inline std::string field(const std::string& report, const std::string& name) {
  auto at = report.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return report.substr(at, report.find_first_of(" \n", at) - at);
}

// How often `what` occurs in `text` (overlapping occurrences count).
inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The nearest-rank percentile `p` (0 to 1); NaN for no values.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[index == 0 ? 0 : index - 1];
}

}  // namespace velnor::test
