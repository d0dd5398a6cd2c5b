// The window's texts: English in the source, translated through gettext
// (domain "velnor-desktop"). The channel's own failure texts are Chinese;
// they are looked up in the same catalogues, so an English session reads
// them in English and a Chinese one as the channel wrote them.
#pragma once

#include <string>

namespace velnor::ui {

inline constexpr char kTextDomain[] = "velnor-desktop";

// Binds the domain to the catalogues under `localeDir` (once per process).
void BindTranslations(const std::string& localeDir);

// The translation of an English source text.
const char* T(const char* text);

// A text from the channel in the session's language. Texts that carry a
// value after a fixed beginning ("...: /path") are translated by that
// beginning.
std::string ChannelText(const std::string& text);

}  // namespace velnor::ui
