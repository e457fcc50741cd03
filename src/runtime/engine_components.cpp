#include "runtime/engine_components.hpp"

#include "core/clock.hpp"
#include "engines/forward/client.hpp"
#include "engines/forward/server.hpp"
#include "engines/proxy/engine.hpp"

namespace tavrin {
namespace {

// The same options but for the parts `takeOver` copies from `next`: the changes an engine takes
// in place (every engine's log level, and what else the engine says).
template <class Options, class TakeOver>
bool sameBut(Options running, const Options& next, TakeOver takeOver) {
  takeOver(running, next);
  return running == next;
}

const InPlaceChange unchanged = [] { return std::uint64_t{0}; };

// An engine's counts as the reading names them, count by count: the engines' `opened` is the
// reading's `total`.
TrafficReading::Counts countsOf(const engines::TrafficTotals& counts) {
  return {.up = counts.up, .down = counts.down, .open = counts.open, .total = counts.opened, .refused = counts.refused};
}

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

class ProxyComponent final : public Engine {
 public:
  ProxyComponent(std::unique_ptr<proxy::Engine> engine, proxy::Options options)
      : engine_(std::move(engine)), options_(std::move(options)) {}
  ~ProxyComponent() override { close(); }
  Result<void> start() override { return engine_->start(); }
  void close() override { engine_->close(); }
  void readTraffic(TrafficReading& reading) const override {
    for (const proxy::UserTraffic& row : engine_->traffic()) {
      reading.users.push_back({countsOf(row), row.name});
    }
    // Only the connector's engine dials the relay: its failure is the tunnel's.
    if (std::optional<proxy::DialFailure> failure = engine_->lastDialFailure()) {
      reading.tunnel.relayFault = TrafficReading::RelayFault{faultStep(failure->step), failure->server, failure->detail};
    }
  }
  std::uint64_t openConnections() const override {
    std::uint64_t open = 0;
    for (const proxy::UserTraffic& row : engine_->traffic()) open += row.open;
    return open;
  }
  std::optional<InPlaceChange> prepareChange(const ComponentOptions& next) override {
    const auto* options = std::get_if<proxy::Options>(&next);
    if (options == nullptr) return std::nullopt;
    if (*options == options_) return unchanged;
    auto change = engine_->prepareChange(*options);
    if (!change) return std::nullopt;
    return [this, change = std::move(*change), options = *options] {
      options_ = options;
      return change();
    };
  }

 private:
  std::unique_ptr<proxy::Engine> engine_;
  proxy::Options options_;  // in force
};

class ServerComponent final : public Engine {
 public:
  ServerComponent(forward::Server server, forward::ServerConfig config)
      : server_(std::move(server)), config_(std::move(config)) {}
  ~ServerComponent() override { close(); }
  Result<void> start() override { return server_.start(); }
  // Returns once every listener is closed, remote ports included, so a new server may bind them.
  void close() override { server_.close(); }
  // Its services beside the proxy engine's users, and the tunnel as the relay sees it: online
  // while a connector is logged in (with several servers, while one of them has one).
  void readTraffic(TrafficReading& reading) const override {
    for (const forward::ServiceTraffic& row : server_.traffic()) {
      reading.services.push_back({countsOf(row), row.name, row.remotePort});
    }
    const forward::ServerStatus status = server_.status();
    TrafficReading::Tunnel& tunnel = reading.tunnel;
    if (!status.clients.empty() && tunnel.state != TrafficReading::TunnelState::online) {
      tunnel.state = TrafficReading::TunnelState::online;
      tunnel.sinceMs = unixMillis(status.clients.front().loggedInAt);
      tunnel.peer = status.clients.front().peer;
    } else if (tunnel.state == TrafficReading::TunnelState::inactive) {
      tunnel.state = TrafficReading::TunnelState::offline;
    }
    if (!status.lastLoginFailure.empty() && !tunnel.error) tunnel.error = status.lastLoginFailure;
  }
  std::uint64_t openConnections() const override { return server_.openUserConnections(); }
  std::optional<InPlaceChange> prepareChange(const ComponentOptions& next) override {
    const auto* config = std::get_if<forward::ServerConfig>(&next);
    if (config == nullptr) return std::nullopt;
    if (*config == config_) return unchanged;
    const bool inPlace = sameBut(config_, *config, [](forward::ServerConfig& running, const forward::ServerConfig& c) {
      running.log = c.log;
      running.allowPorts = c.allowPorts;
    });
    if (!inPlace) return std::nullopt;
    // Its remote ports listen on loopback for the proxy engine's users, whose route rules may grant
    // only ports allowPorts admits: a port taken out of allowPorts leaves the rules in the same
    // revision, and the proxy engine cuts and counts those connections. Counted here too, each
    // would count twice.
    return [this, config = *config] {
      server_.setLogLevel(config.log);
      if (config.allowPorts != config_.allowPorts) server_.allowPorts(config.allowPorts);
      config_ = config;
      return std::uint64_t{0};
    };
  }

 private:
  forward::Server server_;
  forward::ServerConfig config_;  // in force
};

// A service's name as its document gives it: the client's names carry its user in front.
std::string documentName(const std::string& name, const std::string& user) {
  if (user.empty() || name.size() <= user.size() || name.compare(0, user.size(), user) != 0 || name[user.size()] != '.') {
    return name;
  }
  return name.substr(user.size() + 1);
}

class ClientComponent final : public Engine {
 public:
  ClientComponent(forward::Client client, forward::ClientDocument document)
      : client_(std::move(client)), document_(std::move(document)), user_(document_.config.user) {}
  ~ClientComponent() override { close(); }
  Result<void> start() override {
    client_.start();  // login failures are retried by the client itself, never reported here
    return {};
  }
  void close() override { client_.close(); }
  void readTraffic(TrafficReading& reading) const override {
    for (const forward::ServiceTraffic& row : client_.traffic()) {
      reading.services.push_back({countsOf(row), documentName(row.name, user_), row.remotePort});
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
  std::uint64_t openConnections() const override {
    std::uint64_t open = 0;
    for (const forward::ServiceTraffic& row : client_.traffic()) open += row.open;
    return open;
  }
  std::optional<InPlaceChange> prepareChange(const ComponentOptions& next) override {
    const auto* document = std::get_if<forward::ClientDocument>(&next);
    if (document == nullptr) return std::nullopt;
    if (*document == document_) return unchanged;
    // The connection to the relay stays; the services change in place.
    const bool inPlace = sameBut(document_, *document, [](forward::ClientDocument& running, const forward::ClientDocument& d) {
      running.config.log = d.config.log;
      running.proxies = d.proxies;
    });
    if (!inPlace) return std::nullopt;
    return [this, document = *document] {
      client_.setLogLevel(document.config.log);
      std::uint64_t cut = 0;
      if (document.proxies != document_.proxies) cut = client_.changeServices(document.proxies);
      document_ = document;
      return cut;
    };
  }

 private:
  forward::Client client_;
  forward::ClientDocument document_;  // in force
  const std::string user_;
};

}  // namespace

std::vector<forward::ServerConfig> forwardServers(const EngineOptions& engines) {
  if (!engines.frpServers.empty()) return engines.frpServers;
  if (engines.server) return {*engines.server};
  return {};
}

Result<ProxyEngineComponent> proxyComponent(const proxy::Options& options) {
  auto engine = proxy::Engine::create(options);
  if (!engine) return fail(engine.error());
  proxy::Engine::Adopt adopt = (*engine)->adopter();
  return ProxyEngineComponent{std::make_unique<ProxyComponent>(std::move(*engine), options), std::move(adopt)};
}

Result<std::unique_ptr<Engine>> serverComponent(const forward::ServerConfig& config) {
  auto server = forward::Server::create(config);
  if (!server) return fail(server.error());
  return std::make_unique<ServerComponent>(std::move(*server), config);
}

Result<std::unique_ptr<Engine>> clientComponent(const forward::ClientDocument& document) {
  auto client = forward::Client::create(document.config, document.proxies);
  if (!client) return fail(client.error());
  return std::make_unique<ClientComponent>(std::move(*client), document);
}

}  // namespace tavrin
