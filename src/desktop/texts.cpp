#include "desktop/texts.hpp"

#include <cstdlib>

#include "desktop/platform.hpp"

namespace tavrin::desktop {
namespace {

bool chosenChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return (value[0] == 'z' || value[0] == 'Z') && (value[1] == 'h' || value[1] == 'H');
  }
  return desktopSystemChinese();
}

}  // namespace

bool desktopSystemChinese() { return platform::interfaceLanguageChinese(); }

std::string desktopText(std::string_view english, std::string_view chinese) {
  return std::string(chosenChinese() ? chinese : english);
}

std::string desktopStatusLabel(std::string_view state) {
  if (state == "ready") return desktopText("Transport ready", "传输服务已就绪");
  if (state == "connecting") return desktopText("Connecting…", "正在连接…");
  if (state == "unconfigured") return desktopText("Configuration needed", "等待配置");
  if (state == "error") return desktopText("Connection needs attention", "连接异常，请检查");
  return desktopText("Service unavailable", "服务不可用");
}

}  // namespace tavrin::desktop
