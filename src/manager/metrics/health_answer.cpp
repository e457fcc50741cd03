#include "manager/metrics/health_answer.hpp"

#include "core/json.hpp"

namespace tavrin {

HealthAnswer healthAnswer(const ComponentStates& components) {
  bool healthy = !components.empty();
  json::Object states;
  for (const auto& [name, state] : components) {
    healthy = healthy && state == "active";
    states.emplace(std::string(componentKey(name)), state);
  }
  json::Value body(json::Object{{"components", std::move(states)}, {"healthy", healthy}});
  return HealthAnswer{healthy, encodeCompact(body, false).value_or("{}") + "\n"};
}

}  // namespace tavrin
