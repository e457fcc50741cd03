#include "engines/common/pending_limit.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavrin::engines {

std::shared_ptr<PendingLimit> PendingLimit::make(Limits limits, Report report, Drained drained) {
  return std::make_shared<PendingLimit>(limits, std::move(report), std::move(drained));
}

PendingLimit::PendingLimit(Limits limits, Report report, Drained drained)
    : limits(limits), report_(std::move(report)), drained_(std::move(drained)) {}

PendingLimit::Place::Place(Place&& other) noexcept
    : limit_(std::move(other.limit_)), id_(std::exchange(other.id_, 0)) {}

PendingLimit::Place& PendingLimit::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    limit_ = std::move(other.limit_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PendingLimit::Place::leave() {
  if (auto limit = std::move(limit_)) limit->release(id_);
  limit_.reset();
}

PendingLimit::Place PendingLimit::enter(const std::string& group, std::function<void()> evict, bool capped) {
  std::optional<Event> reportEvent;
  std::string reportGroup;
  std::function<void()> evicted;
  Place place;
  {
    std::lock_guard hold(mu_);
    auto now = std::chrono::steady_clock::now();
    auto held = perGroup_.find(group);
    std::size_t mine = held == perGroup_.end() ? 0 : held->second;
    if (capped && mine >= limits.perSource) {
      if (episode_.begins(now)) reportEvent = Event::perSourceRefused, reportGroup = group;
    } else {
      if (entries_.size() >= limits.total && !entries_.empty()) {
        // The oldest connection of the source that holds the most places makes room.
        std::size_t most = 0;
        for (const auto& [name, count] : perGroup_) most = std::max(most, count);
        auto victim = entries_.begin();
        while (perGroup_[victim->group] != most) ++victim;
        evicted = std::move(victim->evict);
        if (episode_.begins(now)) reportEvent = Event::evicted, reportGroup = victim->group;
        if (--perGroup_[victim->group] == 0) perGroup_.erase(victim->group);
        byId_.erase(victim->id);
        entries_.erase(victim);
      }
      std::uint64_t id = nextId_++;
      entries_.push_back(Entry{id, group, std::move(evict)});
      byId_[id] = std::prev(entries_.end());
      ++perGroup_[group];
      if (entries_.size() >= limits.total / 4) crowded_ = true;
      place = Place(shared_from_this(), id);
    }
  }
  if (evicted) evicted();
  if (reportEvent && report_) report_(*reportEvent, reportGroup);
  return place;
}

void PendingLimit::release(std::uint64_t id) {
  bool drained = false;
  {
    std::lock_guard hold(mu_);
    auto found = byId_.find(id);
    if (found == byId_.end()) return;  // evicted: its place is someone else's already
    auto entry = found->second;
    if (--perGroup_[entry->group] == 0) perGroup_.erase(entry->group);
    entries_.erase(entry);
    byId_.erase(found);
    if (crowded_ && entries_.size() <= limits.total / 64) {
      crowded_ = false;
      drained = true;
    }
  }
  if (drained && drained_) drained_();
}

std::size_t PendingLimit::taken() const {
  std::lock_guard hold(mu_);
  return entries_.size();
}

std::size_t PendingLimit::takenBy(const std::string& group) const {
  std::lock_guard hold(mu_);
  auto found = perGroup_.find(group);
  return found == perGroup_.end() ? 0 : found->second;
}

}  // namespace tavrin::engines
