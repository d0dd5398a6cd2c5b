// statStartTime over arbitrary stat text: never reads outside the input, and
// whatever it accepts is a non-empty run of digits inside the input. Also
// checks that a path the fast path calls clean is left alone by the cleaner.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apptraffic/base/path_clean.h"
#include "apptraffic/decision/proc_stat_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velnor::Result<std::string_view> start = velnor::statStartTime(text);
  if (start) {
    if (start->empty() || start->data() < text.data() || start->data() + start->size() > text.data() + text.size())
      std::abort();
    for (char c : *start)
      if (c < '0' || c > '9') std::abort();
  } else if (start.error().text() != velnor::kTextInvalidProcessIdentity) {
    std::abort();
  }
  if (velnor::isCleanAbsolutePath(text) && velnor::cleanPath(text) != text) std::abort();
  (void)velnor::procEntryNumber(text);
  return 0;
}
