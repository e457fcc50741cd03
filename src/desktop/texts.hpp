// The language of the desktop texts (tray labels, menu items): Chinese or English, chosen by the
// locale variables and, when none is set, by the system's interface language.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::desktop {

// The first non-empty of LC_ALL, LC_MESSAGES and LANG decides: Chinese when it begins with "zh"
// (in any case); with none set, desktopSystemChinese decides.
std::string desktopText(std::string_view english, std::string_view chinese);
// Whether the user's interface language is Chinese.
bool desktopSystemChinese();
// The label of a child state ("ready", "connecting", "unconfigured", "error"; anything else is
// "Service unavailable").
std::string desktopStatusLabel(std::string_view state);

}  // namespace tavrin::desktop
