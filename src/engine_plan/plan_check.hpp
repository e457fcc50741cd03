// Reading each rendered document back with the engine that will run it, so that a document an
// engine would refuse is found when the plan is made and not when it starts.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"
#include "engines/proxy/options/options.hpp"
#include "render/plan.hpp"

namespace tavrin {

Result<proxy::Options> singBoxOptions(std::string_view document);
Result<forward::ServerConfig> frpServerConfig(std::string_view document);
Result<forward::ClientDocument> frpClientConfig(std::string_view document);

// Fills the plan's engine options from its rendered documents, by its role: the one place where a
// plan's documents are parsed.
Result<void> readEngineOptions(Plan& plan);

// Builds every engine of the plan from its options without starting one: no port opens, nothing
// is logged or written.
Result<void> checkPlan(const Plan& plan);

// Both of the above, in order: what the store has done to each plan it renders (EngineCheck).
Result<void> checkEngines(Plan& plan);

}  // namespace tavrin
