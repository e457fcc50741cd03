#include "engines/proxy/outbound/dial.hpp"
#include "engines/proxy/outbound/outbound.hpp"

namespace tavrin::proxy {
namespace {

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(std::chrono::milliseconds connectTimeout) : connectTimeout_(connectTimeout) {}

  Task<error_code> open(Session& session, const Destination& destination) const override {
    session.limitUpstream(connectTimeout_);
    error_code ec = co_await dial(session, destination);
    session.disarm();
    co_return ec;
  }

 private:
  std::chrono::milliseconds connectTimeout_;
};

}  // namespace

std::unique_ptr<Outbound> makeDirectOutbound(std::chrono::milliseconds connectTimeout) {
  return std::make_unique<DirectOutbound>(connectTimeout);
}

}  // namespace tavrin::proxy
