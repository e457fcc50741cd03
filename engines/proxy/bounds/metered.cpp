#include "engines/proxy/bounds/metered.hpp"

namespace tavrin::proxy {

namespace {
// A wait for the rate looks at the session this often, so a cut or a close ends it soon.
constexpr std::chrono::milliseconds waitSlice{50};
}  // namespace

Task<std::size_t> meteredBytes(Session& session, UserMeter& meter, RateBucket& bucket, std::size_t bytes) {
  const std::size_t fitting = meter.fits(bytes);
  if (fitting == 0) co_return 0;
  if (const std::uint64_t rate = meter.rate(); rate != 0) {
    const auto until = RateBucket::Clock::now() + bucket.take(fitting, rate);
    asio::steady_timer timer(session.executor());
    while (!session.stopped() && RateBucket::Clock::now() < until) {
      timer.expires_at(std::min(until, RateBucket::Clock::now() + waitSlice));
      co_await timer.async_wait(useTask);
    }
    if (session.stopped()) co_return 0;
  }
  co_return fitting;
}

}  // namespace tavrin::proxy
