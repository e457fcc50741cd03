// The files of the page the manager serves without a session, by exact request target.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin {

struct StaticAsset {
  std::string_view target;       // "/"
  std::string_view file;         // "web/index.html"
  std::string_view contentType;
  std::string_view bytes;
};

std::optional<StaticAsset> staticAsset(std::string_view target);
// Every file of the page, in the order of the table.
std::vector<StaticAsset> staticAssets();

}  // namespace tavrin
