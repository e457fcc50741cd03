#include "engines/proxy/traffic_rows.hpp"

#include <algorithm>

namespace tavrin::proxy {

void TrafficRows::assign(Parts& parts) {
  std::lock_guard hold(mu_);
  std::vector<TrafficRow*> newcomers;
  std::vector<std::string> names;
  auto place = [&](const std::string& name, TrafficRow& row) {
    if (auto known = byName_.find(name); known != byName_.end()) {
      row = known->second;
      return;
    }
    auto it = std::find(names.begin(), names.end(), name);
    row.row = static_cast<std::size_t>(it - names.begin());
    if (it == names.end()) names.push_back(name);
    newcomers.push_back(&row);
  };
  for (InboundPart& inbound : parts.inbounds) {
    if (inbound.kind == InboundPart::Kind::socks) place(inbound.tag, inbound.trafficRow);
    for (InboundUser& user : inbound.users) place(user.name, user.trafficRow);
  }
  if (!names.empty()) {
    engines::TrafficTable& table = tables_.emplace_back(names.size(), reactors_);
    for (TrafficRow* row : newcomers) row->table = &table;
    for (std::size_t row = 0; row < names.size(); ++row) byName_[names[row]] = TrafficRow{&table, row};
  }
  for (InboundPart& inbound : parts.inbounds) {
    for (InboundUser& user : inbound.users) {
      auto [known, fresh] = meterOf_.try_emplace(user.name, nullptr);
      if (fresh) known->second = &meters_.emplace_back(*user.trafficRow.table, user.trafficRow.row);
      user.meter = known->second;
      user.meter->setBounds(user.bounds);
    }
  }
}

bool TrafficRows::setPeriodBytes(std::string_view user, std::uint64_t bytes) {
  std::lock_guard hold(mu_);
  auto known = meterOf_.find(user);
  if (known == meterOf_.end()) return false;
  known->second->setPeriodBytes(bytes);
  return true;
}

std::vector<UserTraffic> TrafficRows::read(const std::vector<InboundPart>& inbounds, const Admission& admission) const {
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const InboundPart& inbound : inbounds) {
    if (inbound.kind == InboundPart::Kind::socks) add(inbound.tag);
    if (inbound.index < admission.users.size()) {
      for (const InboundUser& user : admission.users[inbound.index]) add(user.name);
    }
  }
  std::lock_guard hold(mu_);
  std::vector<UserTraffic> rows;
  for (const std::string& name : names) {
    const TrafficRow& place = byName_.at(name);
    rows.push_back({place.table->sum(place.row), name, 0});
    if (auto meter = meterOf_.find(name); meter != meterOf_.end()) rows.back().periodBytes = meter->second->periodBytes();
  }
  return rows;
}

}  // namespace tavrin::proxy
