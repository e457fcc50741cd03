#include "runtime/engine_components.hpp"

#include "engines/forward/client.hpp"
#include "engines/forward/server.hpp"
#include "engines/proxy/engine.hpp"

namespace tavrin {
namespace {

class ProxyComponent final : public Component {
 public:
  explicit ProxyComponent(std::unique_ptr<proxy::Engine> engine) : engine_(std::move(engine)) {}
  ~ProxyComponent() override { close(); }
  Result<void> start() override { return engine_->start(); }
  void close() override { engine_->close(); }

 private:
  std::unique_ptr<proxy::Engine> engine_;
};

class ServerComponent final : public Component {
 public:
  explicit ServerComponent(forward::Server server) : server_(std::move(server)) {}
  ~ServerComponent() override { close(); }
  Result<void> start() override { return server_.start(); }
  // Returns once every listener is closed, remote ports included, so a new server may bind them.
  void close() override { server_.close(); }

 private:
  forward::Server server_;
};

class ClientComponent final : public Component {
 public:
  explicit ClientComponent(forward::Client client) : client_(std::move(client)) {}
  ~ClientComponent() override { close(); }
  Result<void> start() override {
    client_.start();  // login failures are retried by the client itself, never reported here
    return {};
  }
  void close() override { client_.close(); }

 private:
  forward::Client client_;
};

}  // namespace

Result<ProxyEngineComponent> proxyComponent(const proxy::Options& options) {
  auto engine = proxy::Engine::create(options);
  if (!engine) return fail(engine.error());
  proxy::Engine::Adopt adopt = (*engine)->adopter();
  return ProxyEngineComponent{std::make_unique<ProxyComponent>(std::move(*engine)), std::move(adopt)};
}

Result<std::unique_ptr<Component>> serverComponent(const forward::ServerConfig& config) {
  auto server = forward::Server::create(config);
  if (!server) return fail(server.error());
  return std::make_unique<ServerComponent>(std::move(*server));
}

Result<std::unique_ptr<Component>> clientComponent(const forward::ClientDocument& document) {
  auto client = forward::Client::create(document.config, document.proxies);
  if (!client) return fail(client.error());
  return std::make_unique<ClientComponent>(std::move(*client));
}

}  // namespace tavrin
