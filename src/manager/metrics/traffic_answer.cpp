#include "manager/metrics/traffic_answer.hpp"

namespace tavrin {
namespace {

json::Value count(std::uint64_t n) { return json::Value(static_cast<std::int64_t>(n)); }

template <class T>
json::Value orNull(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

const char* stateName(TrafficReading::TunnelState state) {
  switch (state) {
    case TrafficReading::TunnelState::online: return "online";
    case TrafficReading::TunnelState::offline: return "offline";
    case TrafficReading::TunnelState::inactive: return "inactive";
  }
  return "inactive";
}

const char* stepName(TrafficReading::RelayFault::Step step) {
  switch (step) {
    case TrafficReading::RelayFault::Step::refused: return "refused";
    case TrafficReading::RelayFault::Step::timeout: return "timeout";
    case TrafficReading::RelayFault::Step::unreachable: return "unreachable";
    case TrafficReading::RelayFault::Step::tls: return "tls";
    case TrafficReading::RelayFault::Step::closed: return "closed";
  }
  return "unreachable";
}

// A code the page words in its own language, with the relay's address and the detail to fill in.
json::Value relayFault(const std::optional<TrafficReading::RelayFault>& fault) {
  if (!fault) return json::Value();
  return json::Object{{"code", stepName(fault->step)}, {"address", fault->address}, {"detail", fault->detail}};
}

}  // namespace

json::Object trafficAnswer(const TrafficReading& reading) {
  json::Array users;
  for (const TrafficReading::User& u : reading.users) {
    users.emplace_back(json::Object{{"name", u.name},       {"up", count(u.up)},       {"down", count(u.down)},
                                    {"open", count(u.open)}, {"total", count(u.total)}, {"refused", count(u.refused)}});
  }
  json::Array services;
  for (const TrafficReading::Service& s : reading.services) {
    services.emplace_back(json::Object{{"name", s.name},       {"remotePort", s.remotePort}, {"up", count(s.up)},
                                       {"down", count(s.down)}, {"open", count(s.open)},      {"total", count(s.total)}});
  }
  return json::Object{
      {"since", orNull(reading.sinceMs)},
      {"users", std::move(users)},
      {"services", std::move(services)},
      {"tunnel", json::Object{{"state", stateName(reading.tunnel.state)},
                              {"since", orNull(reading.tunnel.sinceMs)},
                              {"from", orNull(reading.tunnel.peer)},
                              {"error", orNull(reading.tunnel.error)},
                              {"relayError", relayFault(reading.tunnel.relayFault)}}},
  };
}

}  // namespace tavrin
