#include "render/rendered_output.hpp"

#include <utility>

#include "core/durable.hpp"

namespace tavrin {

Result<void> writeRendered(const Plan& plan, const std::string& folder, const std::string& forwardName) {
  if (auto made = makeDirs(folder); !made) return made;
  const std::pair<std::string, const std::string*> files[] = {{"sing-box.json", &plan.SingBox},
                                                              {forwardName + ".json", &plan.FRP}};
  for (const auto& [name, bytes] : files) {
    auto value = decodeJSON(*bytes);
    if (!value) return fail(value.error());
    if (auto written = atomicWrite(folder + "/" + name, *value); !written) return written;
  }
  return {};
}

}  // namespace tavrin
