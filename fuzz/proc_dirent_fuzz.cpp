// The getdents64 record walker over arbitrary bytes: it either refuses them
// with "invalid process identity" or hands the visitor names that end with
// their first NUL, lie inside the input and do not begin with ".".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apptraffic/decision/proc_stat_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says after how many names the visitor stops (0: never).
  const unsigned stopAfter = data[0];
  const std::string_view records(reinterpret_cast<const char*>(data + 1), size - 1);
  unsigned visits = 0;
  velnor::Result<velnor::Walk> walked = velnor::walkDirectoryRecords(
      records, 42, [&](int dirFd, std::string_view name) -> velnor::Result<velnor::Walk> {
        if (dirFd != 42 || name.size() < 2 || name.back() != '\0' || name.find('\0') != name.size() - 1 ||
            name.front() == '.' || name.data() < records.data() ||
            name.data() + name.size() > records.data() + records.size())
          std::abort();
        ++visits;
        return stopAfter != 0 && visits == stopAfter ? velnor::Walk::stop : velnor::Walk::proceed;
      });
  if (!walked && walked.error().text() != velnor::kTextInvalidProcessIdentity) std::abort();
  if (walked && *walked == velnor::Walk::stop && visits != stopAfter) std::abort();
  return 0;
}
