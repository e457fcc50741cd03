#include "render/plan_check.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/read_file.hpp"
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
  auto options = singBoxOptions(plan.SingBox);
  if (!options) return fail(options.error().wrap("sing-box options"));
  options->log.disabled = true;
  // Creation alone checks certificates, users, rules and references; it starts no thread and
  // opens no port.
  auto engine = proxy::Engine::create(std::move(*options));
  if (!engine) return fail(engine.error().wrap("sing-box check"));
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

Result<void> checkPlan(const Plan& plan) {
  if (auto checked = checkProxyEngine(plan); !checked) return checked;
  if (plan.Role == "relay") {
    auto config = frpServerConfig(plan.FRP);
    if (!config) return fail(config.error().wrap("frps verify"));
    if (auto tls = forward::serverTLS(config->tls); !tls) return fail(tls.error().wrap("frps tls"));
    return {};
  }
  auto client = frpClientConfig(plan.FRP);
  if (!client) return fail(client.error().wrap("frpc verify"));
  auto trusted = readFileBytes(client->config.tls.trustedCaFile);
  if (!trusted || !holdsCertificate(*trusted)) return failPlain("frpc tls: trusted CA is not a PEM certificate");
  return {};
}

}  // namespace tavrin
