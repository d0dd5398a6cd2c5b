#include "store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glib.h>

namespace velnor::ui {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string SecureRandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) g_error("The kernel's random source failed: %s", std::strerror(errno));
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  explicit_bzero(raw.data(), raw.size());
  return hex;
}

std::string SettingsPath() {
  g_autofree gchar* path = g_build_filename(g_get_user_config_dir(), "velnor-desktop", "rules.json", nullptr);
  return path;
}

std::optional<Settings> LoadSettings(const std::string& path, std::string& error) {
  gchar* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) failure = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &failure)) {
    if (g_error_matches(failure, G_FILE_ERROR, G_FILE_ERROR_NOENT)) return Settings{};
    error = failure->message;
    return std::nullopt;
  }
  std::string text(contents, length);
  explicit_bzero(contents, length);
  g_free(contents);
  auto settings = SettingsFromJson(text, error);
  explicit_bzero(text.data(), text.size());
  return settings;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string& error) {
  std::string temporary = path + ".new";
  bool ok = false;
  {
    ::unlink(temporary.c_str());
    Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) {
      error = errnoText(temporary.c_str());
      return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // The mode is set on the descriptor too, whatever the umask did.
    if (written != text.size() || ::fchmod(file.fd, 0600) != 0 || ::fsync(file.fd) != 0)
      error = errnoText(temporary.c_str());
    else
      ok = true;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errnoText(path.c_str());
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool SaveSettings(const std::string& path, const Settings& settings, std::string& error) {
  g_autofree gchar* folder = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(folder, 0700) != 0) {
    error = errnoText(folder);
    return false;
  }
  std::string text = SettingsToJson(settings);
  bool ok = WritePrivateFile(path, text, error);
  explicit_bzero(text.data(), text.size());
  return ok;
}

}  // namespace velnor::ui
