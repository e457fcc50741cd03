#include "manager/metrics/metrics_text.hpp"

#include <cstdint>

namespace tavrin {
namespace {

// A label value between double quotes: backslash, double quote and line feed escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    ((((text_ += "# HELP ") += name) += ' ') += help) += '\n';
    ((((text_ += "# TYPE ") += name) += ' ') += type) += '\n';
  }
  // A sample of the current family; `labels` is "" or "a=\"x\",b=\"y\"".
  void sample(const std::string& labels, std::uint64_t value) {
    text_ += name_;
    if (!labels.empty()) ((text_ += '{') += labels) += '}';
    (text_ += ' ') += std::to_string(value);
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::string name_;
};

std::string label(std::string_view name, std::string_view value) { return std::string(name) + "=" + quoted(value); }

}  // namespace

std::string metricsText(const TrafficReading& reading, std::string_view version) {
  Exposition out;
  out.family("tavrin_proxy_user_bytes_total", "counter",
             "Payload bytes of the proxy engine's users (a SOCKS entry counts as one user), up from the user and down to it.");
  for (const auto& u : reading.users) {
    out.sample(label("user", u.name) + ",direction=\"up\"", u.up);
    out.sample(label("user", u.name) + ",direction=\"down\"", u.down);
  }
  out.family("tavrin_proxy_user_connections_total", "counter", "Connections of the user the proxy engine relayed.");
  for (const auto& u : reading.users) out.sample(label("user", u.name), u.total);
  out.family("tavrin_proxy_user_connections_open", "gauge", "Connections of the user the proxy engine relays now.");
  for (const auto& u : reading.users) out.sample(label("user", u.name), u.open);
  out.family("tavrin_proxy_user_refused_total", "counter", "Connections of the user the route rules refused.");
  for (const auto& u : reading.users) out.sample(label("user", u.name), u.refused);

  out.family("tavrin_tunnel_service_bytes_total", "counter",
             "Bytes of the tunnel's service, up from its users to the local service and down back to them.");
  for (const auto& s : reading.services) {
    out.sample(label("service", s.name) + ",direction=\"up\"", s.up);
    out.sample(label("service", s.name) + ",direction=\"down\"", s.down);
  }
  out.family("tavrin_tunnel_service_connections_total", "counter", "User connections the tunnel carried to the service.");
  for (const auto& s : reading.services) out.sample(label("service", s.name), s.total);
  out.family("tavrin_tunnel_service_connections_open", "gauge", "User connections the tunnel carries to the service now.");
  for (const auto& s : reading.services) out.sample(label("service", s.name), s.open);

  out.family("tavrin_tunnel_up", "gauge", "1 while the tunnel is up (a connector logged in to its relay, or on the relay to it), 0 while it is not; absent while no forwarding engine runs.");
  if (reading.tunnel.state != TrafficReading::TunnelState::inactive) {
    out.sample("", reading.tunnel.state == TrafficReading::TunnelState::online ? 1 : 0);
  }
  out.family("tavrin_build_info", "gauge", "The running program's version, as a label; always 1.");
  out.sample(label("version", version), 1);
  return out.take();
}

}  // namespace tavrin
