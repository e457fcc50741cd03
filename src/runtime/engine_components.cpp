#include "runtime/engine_components.hpp"

#include "core/clock.hpp"
#include "engines/forward/client.hpp"
#include "engines/forward/server.hpp"
#include "engines/proxy/engine.hpp"

namespace tavrin {
namespace {

TrafficReading::RelayFault::Step faultStep(proxy::DialFailure::Step step) {
  using Step = TrafficReading::RelayFault::Step;
  switch (step) {
    case proxy::DialFailure::Step::refused: return Step::refused;
    case proxy::DialFailure::Step::timeout: return Step::timeout;
    case proxy::DialFailure::Step::unreachable: return Step::unreachable;
    case proxy::DialFailure::Step::tls: return Step::tls;
    case proxy::DialFailure::Step::closed: return Step::closed;
  }
  return Step::unreachable;
}

class ProxyComponent final : public Component {
 public:
  explicit ProxyComponent(std::unique_ptr<proxy::Engine> engine) : engine_(std::move(engine)) {}
  ~ProxyComponent() override { close(); }
  Result<void> start() override { return engine_->start(); }
  void close() override { engine_->close(); }
  void readTraffic(TrafficReading& reading) const override {
    for (const proxy::UserTraffic& row : engine_->traffic()) {
      reading.users.push_back({row.name, row.up, row.down, row.open, row.opened, row.refused});
    }
    // Only the connector's engine dials the relay: its failure is the tunnel's.
    if (std::optional<proxy::DialFailure> failure = engine_->lastDialFailure()) {
      reading.tunnel.relayFault = TrafficReading::RelayFault{faultStep(failure->step), failure->server, failure->detail};
    }
  }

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
  void readTraffic(TrafficReading&) const override {}  // the relay's traffic is its users'

 private:
  forward::Server server_;
};

// A service's name as its document gives it: the client's names carry its user in front.
std::string documentName(const std::string& name, const std::string& user) {
  if (user.empty() || name.size() <= user.size() || name.compare(0, user.size(), user) != 0 || name[user.size()] != '.') {
    return name;
  }
  return name.substr(user.size() + 1);
}

class ClientComponent final : public Component {
 public:
  ClientComponent(forward::Client client, std::string user) : client_(std::move(client)), user_(std::move(user)) {}
  ~ClientComponent() override { close(); }
  Result<void> start() override {
    client_.start();  // login failures are retried by the client itself, never reported here
    return {};
  }
  void close() override { client_.close(); }
  void readTraffic(TrafficReading& reading) const override {
    for (const forward::ServiceTraffic& row : client_.traffic()) {
      reading.services.push_back({documentName(row.name, user_), row.remotePort, row.up, row.down, row.open, row.opened});
    }
    const forward::ClientStatus status = client_.status();
    TrafficReading::Tunnel& tunnel = reading.tunnel;
    tunnel.state = status.loggedIn ? TrafficReading::TunnelState::online : TrafficReading::TunnelState::offline;
    if (status.loggedIn) tunnel.sinceMs = unixMillis(status.loggedInAt);
    // The proxy engine read first; a failed dial beside a login that stands (a work connection
    // made ahead, say) is not the tunnel's error.
    if (status.loggedIn) tunnel.relayFault.reset();
    if (!status.lastError.empty()) {
      tunnel.error = status.lastError;
      return;
    }
    for (const forward::ProxyStatus& proxy : status.proxies) {
      if (proxy.state == "refused") {
        tunnel.error = "proxy " + documentName(proxy.name, user_) + " refused by the server: " + proxy.reason;
        return;
      }
    }
  }

 private:
  forward::Client client_;
  std::string user_;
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
  return std::make_unique<ClientComponent>(std::move(*client), document.config.user);
}

}  // namespace tavrin
