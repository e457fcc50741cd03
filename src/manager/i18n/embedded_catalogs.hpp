// The message catalogs compiled into the program (generated from src/i18n at build time).
#pragma once

#include <optional>
#include <string_view>

namespace tavrin {

// The bytes of "i18n/en/server.json", "i18n/en/ui.json" or "i18n/zh-CN/ui.json"; nothing for
// any other name.
std::optional<std::string_view> embeddedCatalog(std::string_view path);

}  // namespace tavrin
