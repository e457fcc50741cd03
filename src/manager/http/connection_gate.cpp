#include "manager/http/connection_gate.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace tavrin {

ConnectionGate::Place::Place(Place&& other) noexcept : gate_(std::move(other.gate_)), id_(other.id_) {}

ConnectionGate::Place& ConnectionGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    id_ = other.id_;
  }
  return *this;
}

void ConnectionGate::Place::awaitingHeader(bool waiting) {
  if (gate_) gate_->mark(id_, waiting);
}

void ConnectionGate::Place::release() {
  if (gate_) gate_->leave(id_);
  gate_.reset();
}

std::shared_ptr<ConnectionGate> ConnectionGate::make(Limits limits) {
  return std::shared_ptr<ConnectionGate>(new ConnectionGate(limits));
}

std::optional<ConnectionGate::Place> ConnectionGate::enter(const std::string& source, std::function<void()> evict) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    const auto fromSource =
        static_cast<std::size_t>(std::ranges::count(held_, source, &Held::source));
    if (fromSource >= limits_.perSource) return std::nullopt;
    if (held_.size() >= limits_.total) {
      // Fair shares: the place goes from the source holding the most among those holding more
      // than the newcomer's, its longest waiting connection; so two parties taking turns only
      // push each other out, never one who holds less.
      std::map<std::string_view, std::size_t> holding;
      for (const Held& h : held_) ++holding[h.source];
      auto victim = held_.end();
      std::size_t victimHolds = 0;
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        const std::size_t holds = holding[it->source];
        if (!it->awaitingHeader || holds <= fromSource) continue;
        if (victim == held_.end() || holds > victimHolds ||
            (holds == victimHolds && it->waitingSince < victim->waitingSince)) {
          victim = it;
          victimHolds = holds;
        }
      }
      if (victim == held_.end()) return std::nullopt;
      evicted = std::move(victim->evict);
      held_.erase(victim);
    }
    id = nextId_++;
    held_.push_back(Held{id, source, true, tick_++, std::move(evict)});
  }
  if (evicted) evicted();
  return Place(shared_from_this(), id);
}

void ConnectionGate::mark(std::uint64_t id, bool waiting) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(held_, id, &Held::id);
  if (it == held_.end() || it->awaitingHeader == waiting) return;
  it->awaitingHeader = waiting;
  if (waiting) it->waitingSince = tick_++;
}

void ConnectionGate::leave(std::uint64_t id) {
  std::function<void()> evict;  // destroyed outside the lock: it may hold the last reference to a connection
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(held_, id, &Held::id);
    if (it == held_.end()) return;
    evict = std::move(it->evict);
    held_.erase(it);
  }
}

}  // namespace tavrin
