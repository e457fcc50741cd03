#include "handover/conn_listener.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/asio.hpp"

namespace tavrin {

namespace asio = net::asio;
using namespace asio::experimental::awaitable_operators;
using net::useTask;

ConnListener::ConnListener(asio::any_io_executor executor, std::string address)
    : address_(std::move(address)), conns_(std::move(executor), 0) {}

asio::awaitable<bool> ConnListener::deliver(HandedConnection conn,
                                            std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Whichever loses is cancelled: a send that times out destroys the connection it carried.
  auto outcome = co_await (
      conns_.async_send(boost::system::error_code{},
                        std::make_unique<HandedConnection>(std::move(conn)), useTask) ||
      timer.async_wait(useTask));
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

asio::awaitable<std::optional<HandedConnection>> ConnListener::accept() {
  auto [ec, conn] = co_await conns_.async_receive(useTask);
  if (ec || !conn) co_return std::nullopt;
  co_return std::move(*conn);
}

void ConnListener::close() { conns_.close(); }

}  // namespace tavrin
