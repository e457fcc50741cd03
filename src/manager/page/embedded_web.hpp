// The files of the web page compiled into the program (generated from src/web at build time).
#pragma once

#include <optional>
#include <string_view>

namespace tavrin {

// The bytes of "web/index.html", "web/app.js" and the other files of the page; nothing for any
// other name.
std::optional<std::string_view> embeddedWebFile(std::string_view path);

}  // namespace tavrin
