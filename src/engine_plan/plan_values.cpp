#include "engine_plan/plan_values.hpp"

#include <variant>

#include "engine_plan/engine_options.hpp"

namespace tavrin {
namespace {

template <class Kind>
const Kind* firstInbound(const std::shared_ptr<const EngineOptions>& engines) {
  if (!engines) return nullptr;
  for (const proxy::InboundOptions& inbound : engines->proxy.inbounds) {
    if (const Kind* found = std::get_if<Kind>(&inbound)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<IPEndpoint> proxyAddress(const Plan& plan) {
  const auto* inbound = firstInbound<proxy::VlessInboundOptions>(plan.engines);
  if (inbound == nullptr) return std::nullopt;
  // The store let only an IP address through to the inbound's `listen`.
  auto address = parseIP(inbound->listen);
  if (!address) return std::nullopt;
  return IPEndpoint{inbound->listen, std::move(*address), inbound->listenPort};
}

std::string serverName(const Plan& plan) {
  const auto* inbound = firstInbound<proxy::VlessInboundOptions>(plan.engines);
  return inbound ? inbound->tls.serverName : "";
}

std::string proxyCertificatePath(const Plan& plan) {
  const auto* inbound = firstInbound<proxy::VlessInboundOptions>(plan.engines);
  return inbound ? inbound->tls.certificatePath : "";
}

std::uint16_t socksPort(const Plan& plan) {
  const auto* inbound = firstInbound<proxy::SocksInboundOptions>(plan.engines);
  return inbound ? inbound->listenPort : 0;
}

}  // namespace tavrin
