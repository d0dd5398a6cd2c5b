#include "tests/runner/log_capture.h"

#include <mutex>

namespace velnor::test {

namespace {

std::mutex mutex;
std::vector<LogRecord>* active = nullptr;

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  {
    std::lock_guard lock(mutex);
    if (active) {
      LogRecord record{static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), "", ""};
      for (gsize n = 0; n < count; ++n) {
        std::string key = fields[n].key;
        if (fields[n].length >= 0 || fields[n].value == nullptr) continue;
        if (key == "GLIB_DOMAIN") record.domain = static_cast<const char*>(fields[n].value);
        if (key == "MESSAGE") record.message = static_cast<const char*>(fields[n].value);
      }
      active->push_back(record);
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

LogCapture::LogCapture() {
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
  std::lock_guard lock(mutex);
  active = new std::vector<LogRecord>;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(mutex);
  delete active;
  active = nullptr;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex);
  return *active;
}

int LogCapture::count(GLogLevelFlags level, const std::string& domain, const std::string& message) const {
  int n = 0;
  for (const auto& r : records())
    if (r.level == level && r.domain == domain && r.message == message) ++n;
  return n;
}

std::vector<std::string> LogCapture::problems() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      out.push_back(r.domain + ": " + r.message);
  return out;
}

}  // namespace velnor::test
