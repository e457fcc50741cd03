#include "runtime/engine.hpp"

namespace tavrin {

std::string_view stateText(ComponentState state) {
  switch (state) {
    case ComponentState::inactive: return "inactive";
    case ComponentState::active: return "active";
    case ComponentState::failed: return "failed";
  }
  return "inactive";
}

}  // namespace tavrin
