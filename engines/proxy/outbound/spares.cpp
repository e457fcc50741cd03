#include "engines/proxy/outbound/spares.hpp"

#include <array>

namespace tavrin::proxy {
namespace {

// Open, and nothing arrived but what the TLS library takes in itself (a server's session ticket).
bool stillOpen(TlsStream& stream) {
  std::array<std::uint8_t, 1> probe{};
  return stream.tryRead(probe).error == asio::error::would_block;
}

}  // namespace

Spares::Slot& Spares::slotOf(const asio::any_io_executor& executor) {
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  for (auto& slot : slots_) {
    if (slot->context == context) return *slot;
  }
  slots_.push_back(std::make_unique<Slot>());
  slots_.back()->context = context;
  slots_.back()->executor = executor;
  return *slots_.back();
}

std::optional<TlsStream> Spares::take(const asio::any_io_executor& executor) {
  std::optional<TlsStream> spare;
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return spare;
  Slot& slot = slotOf(executor);
  if (slot.ready) {
    if (std::chrono::steady_clock::now() - slot.madeAt < lifetime_ && stillOpen(*slot.ready)) spare.emplace(std::move(*slot.ready));
    slot.ready.reset();
  }
  if (!slot.making) {
    slot.making = true;
    asio::co_spawn(slot.executor, make(shared_from_this(), slot), asio::detached);
  }
  return spare;
}

// `self` keeps the slots alive while the spare is in the making.
Task<void> Spares::make(std::shared_ptr<Spares> self, Slot& slot) {
  auto helper = std::make_shared<Session>(tcp::socket(slot.executor));
  error_code ec = co_await self->connect_(*helper);
  std::lock_guard<std::mutex> hold(self->mu_);
  slot.making = false;
  if (ec || self->closed_ || !helper->upstream) co_return;
  slot.ready.emplace(std::move(*helper->upstream));
  slot.madeAt = std::chrono::steady_clock::now();
}

void Spares::close() {
  std::lock_guard<std::mutex> hold(mu_);
  closed_ = true;
  for (auto& slot : slots_) {
    asio::post(slot->executor, [self = shared_from_this(), slot = slot.get()] {
      std::lock_guard<std::mutex> hold(self->mu_);
      slot->ready.reset();
    });
  }
}

}  // namespace tavrin::proxy
