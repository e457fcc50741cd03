// The three engines as components, each made from the options a plan holds (copied: a plan is
// shared and never changed). Making one opens no port; start does.
#pragma once

#include <memory>
#include <vector>

#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"
#include "engines/proxy/engine.hpp"
#include "engines/proxy/options/options.hpp"
#include "engine_plan/engine_options.hpp"
#include "runtime/engine.hpp"

namespace tavrin {

// The proxy engine, and its door for connections accepted elsewhere in this process (empty
// without a VLESS inbound).
struct ProxyEngineComponent {
  std::unique_ptr<Engine> component;
  proxy::Engine::Adopt adopt;
};

// The relay's forwarding servers in start order: the further ones when the plan has them, else its one.
std::vector<forward::ServerConfig> forwardServers(const EngineOptions& engines);

Result<ProxyEngineComponent> proxyComponent(const proxy::Options& options);
Result<std::unique_ptr<Engine>> serverComponent(const forward::ServerConfig& config);
Result<std::unique_ptr<Engine>> clientComponent(const forward::ClientDocument& document);

}  // namespace tavrin
