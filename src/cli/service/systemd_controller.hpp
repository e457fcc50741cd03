// Applying a revision to the installed service instead of to engines in this process: the
// document becomes the service's last good one, the service restarts, and the run-state file the
// service writes tells whether its components came up with that revision.
#pragma once

#include <chrono>
#include <string>

#include "store/controller.hpp"

namespace tavrin {
class Store;
}

namespace tavrin::cli {

class systemdController final : public Controller {
 public:
  // `unit` is the installed service's unit name (Program::serviceUnit).
  systemdController(const Store& store, std::string unit) : store(store), unit(std::move(unit)) {}

  ComponentStates Components() override;
  Result<void> Restart(const json::Object& document, const Plan& plan) override;
  Result<void> Stop() override;

  // How long Restart watches the run-state file after the restart, and how often it looks.
  std::chrono::milliseconds deadline{std::chrono::seconds(90)};
  std::chrono::milliseconds pollEvery{std::chrono::seconds(1)};

 private:
  const Store& store;
  const std::string unit;
};

}  // namespace tavrin::cli
