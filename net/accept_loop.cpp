#include "net/accept_loop.hpp"

#include "net/accept_retry.hpp"
#include "net/address_group.hpp"

namespace tavrin::net {
namespace {

AcceptRetry::Step failedOnce(AcceptRetry& retry, std::mutex* guard) {
  if (guard == nullptr) return retry.failed();
  std::lock_guard hold(*guard);
  return retry.failed();
}

}  // namespace

std::string acceptFailureNote(const error_code& ec, bool retrying) {
  return "accept: " + ec.message() +
         (retrying ? " (retrying; said once while it lasts)" : " (no longer accepting connections)");
}

Task<error_code> runAcceptLoop(tcp::acceptor& acceptor, AcceptLoop loop) {
  AcceptRetry retry(loop.sharedRuns);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    const asio::any_io_executor place = loop.placeNext ? loop.placeNext() : acceptor.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(place, useTask);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return ec ? ec : asio::error::operation_aborted;
    if (ec) {
      if (!acceptFailurePasses(ec)) {
        if (loop.say) loop.say(ec, false);
        co_return ec;
      }
      // Out of descriptors or memory, or a peer gone before it was taken: pause instead of
      // spinning on the same failure, and say so once while it lasts.
      const AcceptRetry::Step step = failedOnce(retry, loop.sharedRunsGuard);
      if (step.firstOfRun && loop.say) loop.say(ec, true);
      pause.expires_after(step.pause);
      if (auto [waited] = co_await pause.async_wait(useTask); waited) co_return waited;
      continue;
    }
    retry.accepted();
    error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // gone already: it closes here
    if (!loop.take({std::move(socket), peer, addressGroup(peer.address())})) co_return error_code{};
  }
}

}  // namespace tavrin::net
