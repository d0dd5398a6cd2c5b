// Records GLib log messages of the test process.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace velnor::test {

struct LogRecord {
  GLogLevelFlags level;
  std::string domain;
  std::string message;
};

// Installs the process's log writer on first use (GLib allows one) and
// records every message from construction on; messages are still written out
// as usual.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  int count(GLogLevelFlags level, const std::string& domain, const std::string& message) const;
  // Warnings, criticals and errors from any domain, as "domain: message".
  std::vector<std::string> problems() const;
};

}  // namespace velnor::test
