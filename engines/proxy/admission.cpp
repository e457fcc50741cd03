#include "engines/proxy/admission.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace tavrin::proxy {

std::int64_t unixNow(std::int64_t (*clock)()) {
  if (clock != nullptr) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Refusal refusalOf(const InboundUser& user, std::int64_t unixSeconds) {
  if (!user.bounds.enabled) return Refusal::off;
  if (user.bounds.expires && unixSeconds >= *user.bounds.expires) return Refusal::expired;
  if (user.meter != nullptr && user.meter->overQuota()) return Refusal::overQuota;
  return Refusal::none;
}

std::string_view describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::none: break;
    case Refusal::off: return "is off";
    case Refusal::expired: return "has expired";
    case Refusal::overQuota: return "has used its quota";
  }
  return "is within its bounds";
}

bool Admission::allows(const Grant& grant) const {
  std::string_view name;
  if (grant.user) {
    if (grant.inbound >= users.size()) return false;
    const std::vector<InboundUser>& present = users[grant.inbound];
    const auto kept = std::find_if(present.begin(), present.end(), [&](const InboundUser& user) {
      return user.name == grant.user->name && user.id == grant.user->id;
    });
    if (kept == present.end() || refusalOf(*kept, unixNow(unixClock)) != Refusal::none) return false;
    if (grant.streams) return true;
    name = grant.user->name;
  }
  const RouteDecision decision = router.decide(name, grant.destination);
  return !decision.reject && decision.outbound == grant.outbound;
}

std::shared_ptr<const Admission> admissionOf(Parts& parts, std::uint64_t generation, std::int64_t (*unixClock)()) {
  auto admission = std::make_shared<Admission>();
  admission->generation = generation;
  admission->unixClock = unixClock;
  for (InboundPart& inbound : parts.inbounds) admission->users.push_back(std::move(inbound.users));
  admission->router = std::move(parts.router);
  return admission;
}

}  // namespace tavrin::proxy
