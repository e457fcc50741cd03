#include "engines/common/reactors.hpp"

#include "net/socket_calls.hpp"

namespace tavrin::engines {

Reactors::Reactors(unsigned count) {
  if (count == 0) count = net::usableCpus();
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each context: no locking inside Asio for it.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

Reactors::~Reactors() { stop(); }

asio::any_io_executor Reactors::next() {
  return executor(turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size());
}

std::size_t Reactors::indexOf(const asio::any_io_executor& executor) const {
  const asio::execution_context* context = &asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (context == contexts_[i].get()) return i;
  }
  return contexts_.size();
}

error_code moveToReactor(tcp::socket& socket, const asio::any_io_executor& executor) {
  if constexpr (!net::socketsChangeReactors) {
    // The socket already waits on the one reactor there is (or cannot move at all).
    const bool sameReactor = &asio::query(socket.get_executor(), asio::execution::context) ==
                             &asio::query(executor, asio::execution::context);
    if (sameReactor) return {};
    error_code ignored;
    socket.close(ignored);
    return asio::error::operation_not_supported;
  }
  error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    socket.close(ec);
    return asio::error::not_connected;
  }
  const bool nonBlocking = socket.non_blocking();
  const auto descriptor = socket.release(ec);
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    return ec;
  }
  tcp::socket moved(executor);
  moved.assign(protocol, descriptor, ec);
  if (ec) {
    net::closeDescriptor(static_cast<net::NativeSocket>(descriptor));
    return ec;
  }
  if (nonBlocking) moved.non_blocking(true, ec);  // the descriptor's flag stays; Asio's own note of it does not
  socket = std::move(moved);
  return ec;
}

void Reactors::start() {
  if (!threads_.empty()) return;
  for (auto& context : contexts_) {
    context->restart();
    guards_.emplace_back(context->get_executor());
    threads_.emplace_back([&io = *context] { io.run(); });
  }
}

void Reactors::stop() {
  guards_.clear();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace tavrin::engines
