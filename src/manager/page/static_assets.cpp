#include "manager/page/static_assets.hpp"

#include <array>

#include "manager/page/embedded_web.hpp"

namespace tavrin {
namespace {

struct Entry {
  std::string_view target;
  std::string_view file;
  std::string_view contentType;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";

constexpr std::array<Entry, 8> kAssets{{
    {"/", "web/index.html", kHTML},
    {"/desktop", "web/index.html", kHTML},
    {"/app.js", "web/app.js", kScript},
    {"/traffic.js", "web/traffic.js", kScript},
    {"/style.css", "web/style.css", "text/css; charset=utf-8"},
    {"/tvn-theme.js", "web/tvn-theme.js", kScript},
    {"/tvn-i18n.js", "web/tvn-i18n.js", kScript},
    {"/relay-icon.png", "web/relay-icon.png", "image/png"},
}};

// The build refuses to go on without every file of the table, so the lookup always finds it.
std::optional<StaticAsset> assetOf(const Entry& entry) {
  auto bytes = embeddedWebFile(entry.file);
  if (!bytes) return std::nullopt;
  return StaticAsset{entry.target, entry.file, entry.contentType, *bytes};
}

}  // namespace

std::optional<StaticAsset> staticAsset(std::string_view target) {
  for (const Entry& entry : kAssets) {
    if (entry.target == target) return assetOf(entry);
  }
  return std::nullopt;
}

std::vector<StaticAsset> staticAssets() {
  std::vector<StaticAsset> assets;
  for (const Entry& entry : kAssets) {
    if (auto asset = assetOf(entry)) assets.push_back(*asset);
  }
  return assets;
}

}  // namespace tavrin
