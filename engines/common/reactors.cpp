#include "engines/common/reactors.hpp"

#include "engines/common/socket_calls.hpp"

namespace tavrin::engines {

Reactors::Reactors(unsigned count) {
  if (count == 0) count = usableCpus();
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each context: no locking inside Asio for it.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

Reactors::~Reactors() { stop(); }

asio::any_io_executor Reactors::next() {
  return executor(turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size());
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
