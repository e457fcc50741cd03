#include "store/store.hpp"

#include <algorithm>
#include <array>

#include "core/durable.hpp"
#include "core/durable_sweep.hpp"
#include "core/path.hpp"
#include "core/platform/platform.hpp"

namespace tavrin {
namespace {

// The files the program writes through the durable writer into the state directory: the store's
// own, the manager's credentials and bootstrap token, and the desktop record.
bool writtenInStateDir(const StateDir& dir, std::string_view name) {
  static constexpr std::array<std::string_view, 10> kFixed{
      "revision.json", "secrets.json", "status.json",    "runtime.json",    "last-good.json",
      "previous-good.json", "admin.json", "bootstrap.json", "bootstrap-token", "desktop.json"};
  const std::string role(roleName(dir.role));
  return std::ranges::find(kFixed, name) != kFixed.end() || name == role + ".json" || name == role + ".backup.json";
}

// Imported TLS files are named by the SHA-256 of their contents.
bool writtenInTLSFolder(std::string_view name) {
  constexpr std::size_t kDigest = 64;
  const std::string_view kind = name.size() > kDigest ? name.substr(kDigest) : std::string_view();
  return (kind == ".crt" || kind == ".key") &&
         std::ranges::all_of(name.substr(0, kDigest), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Store::Store(StateDir dir, EngineCheck engines) : dir_(std::move(dir)), engines_(std::move(engines)) {}

Result<std::unique_ptr<Store>> openStoreWith(const std::string& dir, Role role, EngineCheck engines) {
  auto absolute = absolutePath(dir);
  if (!absolute) return fail(absolute.error());
  const std::string& clean = *absolute;
  if (auto made = makeDirs(clean); !made) return fail(made.error());
  if (auto ok = platform::protectStateDir(clean); !ok) return fail(ok.error());
  return std::make_unique<Store>(StateDir{platform::resolvePath(clean).value_or(clean), role}, std::move(engines));
}

// Not through a linked TLS folder, which the store never writes into.
void Store::sweepLeftovers() const {
  sweepTemporaryFiles(dir_.path, [this](std::string_view name) { return writtenInStateDir(dir_, name); });
  const std::string tls = dir_.file("tls");
  if (platform::fileKindOf(tls) == platform::FileKind::directory) sweepTemporaryFiles(tls, writtenInTLSFolder);
}

}  // namespace tavrin
