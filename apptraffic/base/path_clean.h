// Lexical path cleaning shared by every unit that compares executable paths.
#pragma once

#include <string>
#include <string_view>

namespace velnor {

// Repeated and trailing separators, "." and ".." elements resolved without
// touching the file system; ".." at the root stays at the root.
std::string cleanPath(std::string_view path);

}  // namespace velnor
