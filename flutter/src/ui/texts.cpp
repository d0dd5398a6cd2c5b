#include "texts.h"

#include <glib.h>
#include <libintl.h>

namespace velnor::ui {

namespace {

// Channel texts followed by a value of the moment.
constexpr const char* kPrefixed[] = {"应用目录不存在或目标已变化: "};

}  // namespace

void BindTranslations(const std::string& localeDir) {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    bindtextdomain(kTextDomain, localeDir.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    g_once_init_leave(&once, 1);
  }
}

const char* T(const char* text) { return dgettext(kTextDomain, text); }

std::string ChannelText(const std::string& text) {
  for (const char* prefix : kPrefixed) {
    std::string start(prefix);
    if (text.compare(0, start.size(), start) == 0) return T(prefix) + text.substr(start.size());
  }
  return T(text.c_str());
}

}  // namespace velnor::ui
