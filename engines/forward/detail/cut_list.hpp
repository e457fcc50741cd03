// The open connections of one service (a remote port on the server, a local service on the
// client), each with the action that cuts it: a service taken away while the engine runs takes its
// connections with it, and the others run on. An action runs on its connection's reactor, the one
// thread that touches the connection's sockets, and only while the connection is still there.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engines/forward/detail/asio.hpp"

namespace tavrin::forward::detail {

class CutList {
  struct Slot {
    asio::any_io_executor reactor;
    std::function<void()> cut;
    bool gone = false;  // on its reactor: the connection has ended
  };

 public:
  // A connection's place in the list, held for its life and let go on its reactor.
  class Place {
   public:
    explicit Place(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (slot_) slot_->gone = true;
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  // None once the list has been cut: the service is gone, and the connection must not begin.
  std::optional<Place> enter(asio::any_io_executor reactor, std::function<void()> cut) {
    std::lock_guard lock(mu_);
    if (cut_) return std::nullopt;
    std::erase_if(slots_, [](const std::weak_ptr<Slot>& slot) { return slot.expired(); });
    auto slot = std::make_shared<Slot>(Slot{std::move(reactor), std::move(cut)});
    slots_.push_back(slot);
    return Place(std::move(slot));
  }

  // Cuts every connection in the list and closes it to new ones; returns once each action has run
  // on its reactor, with the number of connections it cut. Call it from a thread that is none of
  // the reactors, while they run.
  std::size_t cutAll() {
    std::vector<std::shared_ptr<Slot>> open;
    {
      std::lock_guard lock(mu_);
      cut_ = true;
      for (const auto& weak : slots_) {
        if (auto slot = weak.lock()) open.push_back(std::move(slot));
      }
      slots_.clear();
    }
    std::atomic<std::size_t> cut{0};
    std::latch done(static_cast<std::ptrdiff_t>(open.size()));
    for (auto& slot : open) {
      asio::post(slot->reactor, [slot, &cut, &done] {
        if (!slot->gone) {
          slot->cut();
          ++cut;
        }
        done.count_down();
      });
    }
    done.wait();
    return cut.load();
  }

 private:
  std::mutex mu_;
  bool cut_ = false;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace tavrin::forward::detail
