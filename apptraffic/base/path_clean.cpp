/*
 * Splits the path at '/', keeps the surviving elements as views into the input and joins them with
 * single separators.
 */
#include "apptraffic/base/path_clean.h"

#include <vector>

namespace velnor {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." removes the element before it; with none left, a rooted path drops it and a
      // relative one keeps it: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(element);
      continue;
    }
    parts.push_back(element);
  }
  // Sized up front and filled in place: one allocation per call.
  size_t size = rooted ? 1 : 0;
  for (size_t k = 0; k < parts.size(); ++k) size += parts[k].size() + (k ? 1 : 0);
  if (size == 0) return ".";
  // Prefilled with '/', so the separators are already in place and the loop only steps over them.
  std::string out(size, '/');
  size_t at = rooted ? 1 : 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) ++at;
    parts[k].copy(out.data() + at, parts[k].size());
    at += parts[k].size();
  }
  return out;
}

}  // namespace velnor
