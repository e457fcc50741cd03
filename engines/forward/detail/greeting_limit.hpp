// The places for connections to the server that have not yet said what they are for (TLS
// handshake, Challenge, first message). A stranger cannot take them all: one address holds at most
// kPerAddress of them and all strangers together kTotal. A work connection the server has asked a
// logged-in client for is expected: while its address has requests outstanding, its connections
// take places of their own, so a flood of strangers never starves them.
// Used on the server's strand only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "engines/forward/detail/asio.hpp"
#include "net/address_group.hpp"

namespace tavrin::forward::detail {

class GreetingLimit {
 public:
  // Enough for several clients behind one NAT logging in together, while one address alone
  // holds a sixteenth of the total.
  static constexpr std::size_t kPerAddress = 16;
  static constexpr std::size_t kTotal = 256;

  struct Place {
    std::string group;
    bool expected = false;
  };

  // `outstanding`: work connections asked for from clients at this group and not yet come.
  std::optional<Place> enter(const std::string& group, std::size_t outstanding) {
    Held& held = held_[group];
    if (held.expected < outstanding) {
      ++held.expected;
      return Place{group, true};
    }
    if (held.strangers < kPerAddress && strangers_ < kTotal) {
      ++held.strangers;
      ++strangers_;
      return Place{group, false};
    }
    if (held.expected == 0 && held.strangers == 0) held_.erase(group);
    return std::nullopt;
  }

  void leave(const Place& place) {
    auto it = held_.find(place.group);
    if (it == held_.end()) return;
    if (place.expected) {
      --it->second.expected;
    } else {
      --it->second.strangers;
      --strangers_;
    }
    if (it->second.expected == 0 && it->second.strangers == 0) held_.erase(it);
  }

 private:
  struct Held {
    std::size_t expected = 0;
    std::size_t strangers = 0;
  };
  std::map<std::string, Held> held_;
  std::size_t strangers_ = 0;
};

}  // namespace tavrin::forward::detail
