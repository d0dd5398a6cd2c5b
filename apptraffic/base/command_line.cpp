/*
 * Turns the argument vector into a ParsedCommandLine and words the usage text. parseCommandLine
 * walks the options from index 1, converts their values with the two parse helpers and stores them
 * in the result, a repeated option overwriting the earlier value. The first problem ends the walk
 * with a Usage outcome and a message, and a help option ends it with Help.
 */
#include "apptraffic/base/command_line.h"

#include <sys/types.h>

#include <charconv>

namespace velnor {

namespace {

template <class Int>
bool parseNumber(const std::string& text, Int& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  // from_chars knows no plus sign, so it is skipped for signed types and refused for unsigned
  // ones, where from_chars refuses a minus as well.
  if (text[0] == '+') {
    if constexpr (!std::is_signed_v<Int>) return false;
    ++begin;
  }
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& argv) {
  ParsedCommandLine parsed;
  // Returns a copy of the result so far: options read before the problem are still in args, so
  // outcome has to be checked first.
  auto usage = [&](std::string problem) {
    parsed.outcome = ParsedCommandLine::Outcome::Usage;
    parsed.problem = std::move(problem);
    return parsed;
  };
  size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" is too short for an option and becomes positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return usage("bad flag syntax: " + arg);
    std::string value;
    bool joined = false;
    // Only the first '=' splits; "--uid=" is joined with an empty value, which parseNumber
    // refuses.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      joined = true;
    }
    if (name == "help" || name == "h") {
      parsed.outcome = ParsedCommandLine::Outcome::Help;
      return parsed;
    }
    if (name == "stop") {
      bool on = true;
      // A separate word is not taken as the value: "--stop false" sets stop and leaves "false" as
      // the first positional argument.
      if (joined && !parseBool(value, on)) return usage("invalid boolean value \"" + value + "\" for -stop");
      parsed.args.stop = on;
      continue;
    }
    if (name != "uid" && name != "host-pid") return usage("flag provided but not defined: -" + name);
    if (!joined) {
      if (i + 1 >= argv.size()) return usage("flag needs an argument: -" + name);
      // The next argument is the value even if it starts with a dash, so "--host-pid -5" reads -5.
      value = argv[++i];
    }
    bool ok = name == "uid" ? parseNumber(value, parsed.args.uid) : parseNumber(value, parsed.args.hostPid);
    // A pid that does not fit the kernel's type would be cut to another pid.
    if (ok && name == "host-pid") ok = parsed.args.hostPid == static_cast<pid_t>(parsed.args.hostPid);
    if (!ok) return usage("invalid value \"" + value + "\" for flag -" + name);
  }
  for (; i < argv.size(); ++i) parsed.args.positional.push_back(argv[i]);
  return parsed;
}

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  --host-pid int\n"
         "    \t桌面宿主 PID\n"
         "  --stop\n"
         "    \t仅停止该用户现有捕获\n"
         "  --uid uint\n"
         "    \t桌面用户 UID\n";
}

}  // namespace velnor
