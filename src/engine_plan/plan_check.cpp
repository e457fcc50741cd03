#include "engine_plan/plan_check.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/component.hpp"
#include "core/read_file.hpp"
#include "engine_plan/engine_options.hpp"
#include "engines/forward/tls.hpp"
#include "engines/proxy/engine.hpp"

namespace tavrin {
namespace {

// At least one CERTIFICATE block of the text parses; other blocks are passed over, as a trust
// pool built from PEM text would.
bool holdsCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  bool found = false;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    found = true;
  }
  return found;
}

Result<void> checkProxyEngine(const Plan& plan) {
  proxy::Options options = plan.engines->proxy;
  options.log.disabled = true;
  // Creation alone checks certificates, users, rules and references; it starts no thread and
  // opens no port.
  auto engine = proxy::Engine::create(std::move(options));
  if (!engine) return fail(engine.error().wrap(componentStep(Component::proxy, "check")));
  (*engine)->close();
  return {};
}

}  // namespace

Result<proxy::Options> singBoxOptions(std::string_view document) { return proxy::readOptions(document); }

Result<forward::ServerConfig> frpServerConfig(std::string_view document) {
  return forward::readServerConfig(document);
}

Result<forward::ClientDocument> frpClientConfig(std::string_view document) {
  return forward::readClientConfig(document);
}

Result<void> readEngineOptions(Plan& plan) {
  auto engines = std::make_shared<EngineOptions>();
  auto proxyOptions = singBoxOptions(plan.singBox);
  if (!proxyOptions) return fail(proxyOptions.error().wrap(componentStep(Component::proxy, "options")));
  engines->proxy = std::move(*proxyOptions);
  if (plan.role == Role::relay) {
    auto server = frpServerConfig(plan.frp);
    if (!server) return fail(server.error().wrap(componentStep(Component::forwardServer, "verify")));
    engines->server = std::move(*server);
  } else {
    auto client = frpClientConfig(plan.frp);
    if (!client) return fail(client.error().wrap(componentStep(Component::forwardClient, "verify")));
    engines->client = std::move(*client);
  }
  plan.engines = std::move(engines);
  return {};
}

Result<void> checkPlan(const Plan& plan) {
  if (!plan.engines) return failPlain(componentStep(Component::proxy, "options: the plan holds no engine options"));
  if (auto checked = checkProxyEngine(plan); !checked) return checked;
  if (plan.role == Role::relay) {
    if (!plan.engines->server) return failPlain(componentStep(Component::forwardServer, "verify: the plan holds no forwarding server options"));
    if (auto tls = forward::serverTLS(plan.engines->server->tls); !tls) return fail(tls.error().wrap(componentStep(Component::forwardServer, "tls")));
    return {};
  }
  if (!plan.engines->client) return failPlain(componentStep(Component::forwardClient, "verify: the plan holds no forwarding client options"));
  auto trusted = readFileBytes(plan.engines->client->config.tls.trustedCaFile);
  if (!trusted || !holdsCertificate(*trusted)) return failPlain(componentStep(Component::forwardClient, "tls: trusted CA is not a PEM certificate"));
  return {};
}

Result<void> checkEngines(Plan& plan) {
  if (auto read = readEngineOptions(plan); !read) return fail(read.error());
  return checkPlan(plan);
}

}  // namespace tavrin
