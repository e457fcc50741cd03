#include "store/store.hpp"

#include "core/durable.hpp"
#include "core/durable_sweep.hpp"
#include "core/path.hpp"
#include "core/platform/platform.hpp"

namespace tavrin {
namespace {

// Temporary files that writers killed mid-write left in the state directory and its TLS folder
// (not through a linked TLS folder, which the store never writes into).
void removeLeftovers(const StateDir& dir) {
  sweepTemporaryFiles(dir.path);
  const std::string tls = dir.file("tls");
  if (platform::fileKindOf(tls) == platform::FileKind::directory) sweepTemporaryFiles(tls);
}

}  // namespace

Store::Store(StateDir dir, EngineCheck engines) : dir_(std::move(dir)), engines_(std::move(engines)) {}

Result<std::unique_ptr<Store>> openStoreWith(const std::string& dir, std::string_view role, EngineCheck engines) {
  auto parsed = parseRole(role);
  if (!parsed) return fail(parsed.error());
  auto absolute = absolutePath(dir);
  if (!absolute) return fail(absolute.error());
  const std::string& clean = *absolute;
  if (auto made = makeDirs(clean); !made) return fail(made.error());
  if (auto ok = platform::protectStateDir(clean); !ok) return fail(ok.error());
  auto store = std::make_unique<Store>(StateDir{platform::resolvePath(clean).value_or(clean), *parsed}, std::move(engines));
  removeLeftovers(store->dir());
  return store;
}

}  // namespace tavrin
