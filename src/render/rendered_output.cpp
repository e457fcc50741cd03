#include "render/rendered_output.hpp"

#include <filesystem>
#include <utility>

#include "core/component.hpp"
#include "core/durable.hpp"

namespace tavrin {

Result<void> writeRendered(const Plan& plan, const std::string& folder) {
  if (auto made = makeDirs(folder); !made) return made;
  const std::pair<std::string, const std::string*> files[] = {
      {std::string(componentKey(Component::proxy)) + ".json", &plan.singBox},
      {std::string(componentKey(forwardComponent(plan.role))) + ".json", &plan.frp}};
  for (const auto& [name, bytes] : files) {
    auto value = decodeJSON(*bytes);
    if (!value) return fail(value.error());
    // Joined as paths: an empty folder names the working directory, never the filesystem root.
    if (auto written = atomicWrite((std::filesystem::path(folder) / name).string(), *value); !written) return written;
  }
  return {};
}

}  // namespace tavrin
