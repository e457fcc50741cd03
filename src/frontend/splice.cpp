#include "frontend/splice.hpp"

#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "net/asio.hpp"

namespace tavrin {

namespace {

namespace asio = net::asio;
using net::tcp;
using net::useTask;
using namespace asio::experimental::awaitable_operators;

// Who has spoken so far; both directions run on the splice's strand.
struct Turns {
  bool upstreamSpoke = false;
  std::function<void()> answered;
};

// From `from` to `to` until the end of input or an error, then ends `to`'s sending side. The
// buffer lives from the moment `from` is readable until it has nothing more to read. `moved`
// hears of every chunk.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, const std::function<void()>& moved) {
  bool ended = false;
  boost::system::error_code modeEc;
  from.non_blocking(true, modeEc);
  while (!ended) {
    auto [waitEc] = co_await from.async_wait(tcp::socket::wait_read, useTask);
    if (waitEc) break;
    auto buffer = std::make_unique_for_overwrite<char[]>(kSpliceBufferBytes);
    while (true) {
      // `from` is in non-blocking mode, so this takes what is there and never waits.
      boost::system::error_code readEc;
      std::size_t n = from.read_some(asio::buffer(buffer.get(), kSpliceBufferBytes), readEc);
      if (readEc == asio::error::would_block) break;
      if (readEc) {
        ended = true;  // the end of input, or a failed socket
        break;
      }
      moved();
      auto [ec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), useTask);
      if (ec) {
        ended = true;
        break;
      }
    }
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forward(tcp::socket& client, std::string prefix, tcp::socket& upstream, Turns& turns) {
  auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(prefix), useTask);
  std::string().swap(prefix);
  if (ec) {
    boost::system::error_code ignored;
    upstream.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  co_await pump(client, upstream, [&turns] {
    if (turns.upstreamSpoke && turns.answered) std::exchange(turns.answered, nullptr)();
  });
}

}  // namespace

asio::awaitable<void> splice(tcp::socket client, std::string prefix, tcp::socket upstream,
                             std::function<void()> answered) {
  Turns turns{false, std::move(answered)};
  co_await (forward(client, std::move(prefix), upstream, turns) &&
            pump(upstream, client, [&turns] { turns.upstreamSpoke = true; }));
  // Both sockets close as this frame ends.
}

}  // namespace tavrin
