// The places of one listener's open connections. At most `total` are open at once, and at most
// `perSource` of them come from one source (an IPv4 address, an IPv6 /64), so one party cannot
// hold them all. When every place is taken, a newcomer whose source is under its share may take
// a place only from a source that holds more than its own does: from the one holding the most,
// the connection of it that has waited longest for a whole request header (silent, trickling a
// header, or still in its TLS handshake). Connections that are being served or rest between
// requests keep theirs. So a few sources taking turns push out only each other, never a client
// that holds fewer places than they do. With no such connection the newcomer is refused.
// Safe from any thread.
//
// Not engines/common's PendingLimit, though both take a full door's place from the source that
// holds the most: that one holds a connection only through its opening phase, which every
// connection leaves within a deadline, so any of its places may go. A place here lasts the
// connection's whole life and a connection moves in and out of waiting for a header, so the gate
// keeps each one's state and never takes the place of one being served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  struct Limits {
    std::size_t total = 32;
    std::size_t perSource = 16;
  };

  // A place held by one connection; given back on release or destruction.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    // The connection now waits for a request header (true) or has read a whole one (false).
    void awaitingHeader(bool waiting);
    void release();

   private:
    friend class ConnectionGate;
    Place(std::shared_ptr<ConnectionGate> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
    std::shared_ptr<ConnectionGate> gate_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ConnectionGate> make(Limits limits);

  // A place for a new connection from `source`, which awaits its first header. `evict` closes the
  // connection should a newcomer take its place later: called at most once, from the newcomer's
  // thread, outside the gate's lock.
  std::optional<Place> enter(const std::string& source, std::function<void()> evict);

 private:
  explicit ConnectionGate(Limits limits) : limits_(limits) {}

  struct Held {
    std::uint64_t id;
    std::string source;
    bool awaitingHeader;
    std::uint64_t waitingSince;  // the order in which connections began to wait
    std::function<void()> evict;
  };

  void mark(std::uint64_t id, bool waiting);
  void leave(std::uint64_t id);

  const Limits limits_;
  std::mutex mu_;
  std::vector<Held> held_;
  std::uint64_t nextId_ = 1;
  std::uint64_t tick_ = 0;
};

}  // namespace tavrin
