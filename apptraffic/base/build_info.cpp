/*
 * Parses the version numbers out of the embedded text records and serves them, together with a
 * start time, as one BuildInfo. The first call of buildInfo() runs derive(), and a namespace-scope
 * reference makes that call during static initialisation, so a malformed build record aborts the
 * process early. The function-local static keeps the result for later calls, and
 * millisSinceStart() measures from the time stored in it.
 */
#include "apptraffic/base/build_info.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace velnor {

[[gnu::used]] extern const char kProtectionRecord[] = "VELNOR_APP_TRAFFIC_PROTECTION=3;";
[[gnu::used]] extern const char kPolicyRecord[] = "VELNOR_APP_TRAFFIC_POLICY=3;";

namespace {

bool parseDecimal(std::string_view text, int64_t& out) {
  if (text.empty() || text == "+" || text == "-") return false;
  // from_chars takes a minus but no plus, so a leading plus is stepped over; the pointer check
  // refuses trailing text such as "12x".
  auto [ptr, ec] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::string_view trimPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

BuildInfo derive() {
  BuildInfo info{};
  info.buildVersion = parseBuildVersion(kBuildRecord);
  if (info.buildVersion < 0) {
    std::fputs("invalid app traffic build identity\n", stderr);
    std::abort();
  }
  info.protectionVersion = parseProtectionVersion(kProtectionRecord);
  info.processStart = std::chrono::steady_clock::now();
  return info;
}

// Forces derivation during static initialisation, before main reads the
// command line.
const BuildInfo& initialised = buildInfo();

}  // namespace

int64_t parseBuildVersion(std::string_view record) {
  record = trimPrefix(record, "VELNOR_APP_TRAFFIC_BUILD=");
  int64_t version = 0;
  // Without a ':' find() gives npos and substr() takes the whole rest.
  if (!parseDecimal(record.substr(0, record.find(':')), version) || version < 0) return -1;
  return version;
}

int64_t parseProtectionVersion(std::string_view record) {
  record = trimPrefix(record, "VELNOR_APP_TRAFFIC_PROTECTION=");
  if (record.ends_with(';')) record.remove_suffix(1);
  int64_t version = 0;
  return parseDecimal(record, version) ? version : 0;
}

const BuildInfo& buildInfo() {
  static const BuildInfo info = derive();
  return info;
}

int64_t millisSinceStart() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now() - buildInfo().processStart).count();
}

}  // namespace velnor
