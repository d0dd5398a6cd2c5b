// Where the window keeps its settings, and the secure random source of the
// accounts. The file holds the rules' SOCKS5 accounts, so it is private to
// the user (mode 0600, in a folder of mode 0700).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "settings.h"

namespace velnor::ui {

// `bytes` bytes from the kernel's random source (getrandom), as lowercase
// hexadecimal; aborts if the kernel cannot give them, which never happens
// once the system has booted.
std::string SecureRandomHex(std::size_t bytes);

// $XDG_CONFIG_HOME/velnor-desktop/rules.json.
std::string SettingsPath();

// The stored settings; empty settings when there is no file yet; nullopt
// with `error` when the file exists but cannot be used (it is then left as
// it is, so no account is lost).
std::optional<Settings> LoadSettings(const std::string& path, std::string& error);
// Replaces the file at `path` with `text` in one step, readable and
// writable by the user only; false with `error` on failure.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string& error);

// Replaces the settings file in one step; false with `error` on failure.
bool SaveSettings(const std::string& path, const Settings& settings, std::string& error);

}  // namespace velnor::ui
