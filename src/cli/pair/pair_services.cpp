/*
 * Turns --service values into a checked list, gives each service a remote port and lays the list
 * out as the proxy entries of the two client documents. add() checks one value against those taken
 * before it. settle() chooses ports only once all values are known, so a port asked for by a later
 * flag is not handed to an earlier service. The remote port ties the two documents together, so
 * both must be built from the same settled list.
 */
#include "cli/pair/pair_services.hpp"

#include <algorithm>
#include <set>

#include "core/checks.hpp"
#include "core/host_port.hpp"

namespace tavrin::cli {
namespace {

// As many as a connector document holds.
constexpr std::size_t mostServices = 32;

const char* const form = "want NAME=HOST:PORT or NAME=HOST:PORT:REMOTEPORT (an IPv6 host in brackets)";

// "HOST:PORT" or "HOST:PORT:REMOTEPORT", an IPv6 host in brackets; the ports as written.
struct Parts {
  std::string host;
  std::string port;
  std::optional<std::string> remotePort;
};

// "[fd00::5]:80:18080" gives the host fd00::5, port 80 and remote port 18080. Without brackets the
// first colon ends the host, so "fd00::5:80" leaves ":5:80", whose second colon gets it refused.
// Empty or non-numeric parts pass through here and are left to add().
std::optional<Parts> split(std::string_view where) {
  Parts parts;
  std::string_view rest;
  if (where.starts_with('[')) {
    const std::size_t close = where.find(']');
    // When the bracket ends the value, substr(close + 1, 1) is an empty view rather than an error,
    // so the comparison refuses that case as well.
    if (close == std::string_view::npos || where.substr(close + 1, 1) != ":") return std::nullopt;
    parts.host = where.substr(1, close - 1);
    rest = where.substr(close + 2);
  } else {
    const std::size_t colon = where.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parts.host = where.substr(0, colon);
    rest = where.substr(colon + 1);
  }
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  parts.port = rest.substr(0, colon);
  if (colon != std::string_view::npos) parts.remotePort = std::string(rest.substr(colon + 1));
  return parts;
}

}  // namespace

// The list is touched only after the last check, so a refused value leaves it as it was. The name
// ends at the first '='; a further one falls into the address part.
std::optional<std::string> HomeServices::add(const std::string& value) {
  const std::size_t equals = value.find('=');
  if (equals == std::string::npos || equals == 0) return std::string(form);
  HomeService service;
  service.name = value.substr(0, equals);
  auto parts = split(std::string_view(value).substr(equals + 1));
  if (!parts) return std::string(form);
  const json::Value name(service.name), hostText(parts->host);
  if (!identifier(&name)) {
    return "service name \"" + service.name + "\" must be letters, digits, '.', '_' or '-'";
  }
  if (parts->host.empty() || !host(&hostText)) return "\"" + parts->host + "\" is not a host";
  service.host = parts->host;
  auto port = parsePort(parts->port);
  if (!port || *port == 0) return "\"" + parts->port + "\" is not a port";
  service.port = *port;
  // A port not given stays 0, the mark for settle() to choose one. The range check keeps an
  // explicit 0 from being mistaken for that mark.
  if (parts->remotePort) {
    auto remote = parsePort(*parts->remotePort);
    if (!remote || *remote < firstRemotePort || *remote > lastRemotePort) {
      return "remote port \"" + *parts->remotePort + "\" is not one of " + std::to_string(firstRemotePort) + "-" +
             std::to_string(lastRemotePort) + ", the ports the relay opens for the app";
    }
    service.remotePort = *remote;
  }
  if (given_.size() == mostServices) return "at most " + std::to_string(mostServices) + " services";
  for (const HomeService& earlier : given_) {
    if (earlier.name == service.name) return "service \"" + service.name + "\" is given twice";
    // Services that leave the port open all hold 0, which is no clash, so 0 is not compared.
    if (service.remotePort != 0 && earlier.remotePort == service.remotePort) {
      return "remote port " + std::to_string(service.remotePort) + " is taken by service \"" + earlier.name + "\"";
    }
  }
  given_.push_back(std::move(service));
  return std::nullopt;
}

std::vector<HomeService> HomeServices::settle() const {
  if (given_.empty()) return {HomeService{"jellyfin", "192.168.50.10", 8096, 18096}};
  std::set<std::uint16_t> taken;
  for (const HomeService& service : given_) {
    if (service.remotePort != 0) taken.insert(service.remotePort);
  }
  // The home port's last three digits when free (8096 is at 18096), else the next free one: at
  // most 32 services in a range of 1000 always find one.
  constexpr int span = lastRemotePort - firstRemotePort + 1;
  std::vector<HomeService> settled = given_;
  for (HomeService& service : settled) {
    if (service.remotePort != 0) continue;
    for (int step = 0; step < span; ++step) {
      // Home port 8999 tries 18999 first; if that is taken, (8999 + 1) % 1000 is 0 and the search
      // wraps round to 18000. The insert both tests the port and reserves it for the services that
      // follow.
      const auto candidate = static_cast<std::uint16_t>(firstRemotePort + (service.port + step) % span);
      if (taken.insert(candidate).second) {
        service.remotePort = candidate;
        break;
      }
    }
  }
  return settled;
}

// Meaningful for a settled service only; before that the remote port may still be 0.
std::string appAddress(const HomeService& service) { return joinHostPort("127.0.0.1", service.remotePort); }

json::Array connectorProxies(const std::vector<HomeService>& services) {
  json::Array proxies;
  for (const HomeService& service : services) {
    // Built in place: mingw's GCC 12 at -O3 takes a braced list's moved values for unset ones.
    json::Object& proxy = *proxies.emplace_back(json::Object{}).object();
    proxy.emplace("name", service.name);
    proxy.emplace("type", "tcp");
    proxy.emplace("localIP", service.host);
    proxy.emplace("localPort", service.port);
    proxy.emplace("remotePort", service.remotePort);
  }
  return proxies;
}

// The app's entries leave out the home host and port, which only the connector dials.
json::Array appProxies(const std::vector<HomeService>& services) {
  json::Array proxies;
  for (const HomeService& service : services) {
    // The reference is to the element inside the array and is good only until the next
    // emplace_back, so it is taken anew on each round.
    json::Object& proxy = *proxies.emplace_back(json::Object{}).object();
    proxy.emplace("name", service.name);
    proxy.emplace("remotePort", service.remotePort);
  }
  return proxies;
}

}  // namespace tavrin::cli
