#include "engines/proxy/admission.hpp"

#include <algorithm>
#include <string_view>

namespace tavrin::proxy {

bool Admission::allows(const Grant& grant) const {
  std::string_view name;
  if (grant.user) {
    if (grant.inbound >= users.size()) return false;
    const std::vector<InboundUser>& present = users[grant.inbound];
    const bool kept = std::any_of(present.begin(), present.end(), [&](const InboundUser& user) {
      return user.name == grant.user->name && user.id == grant.user->id;
    });
    if (!kept) return false;
    if (grant.streams) return true;
    name = grant.user->name;
  }
  const RouteDecision decision = router.decide(name, grant.destination);
  return !decision.reject && decision.outbound == grant.outbound;
}

std::shared_ptr<const Admission> admissionOf(Parts& parts, std::uint64_t generation) {
  auto admission = std::make_shared<Admission>();
  admission->generation = generation;
  for (InboundPart& inbound : parts.inbounds) admission->users.push_back(std::move(inbound.users));
  admission->router = std::move(parts.router);
  return admission;
}

}  // namespace tavrin::proxy
