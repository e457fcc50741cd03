// Places for connections still in their opening phase (reading a ClientHello, a TLS handshake),
// counted per source (an addressGroup) and in total, so that one address cannot hold the door shut.
// One source holds at most `perSource` places. When every place is taken, a newcomer from a source
// still under its own limit takes the place of the oldest connection of the source that holds the
// most: that connection's eviction action runs and its place is the newcomer's at once. A flood
// from one address thus only ever pushes out its own connections, and as only a source
// holding the most loses a place, a client holding fewer than a crowd's addresses keeps its own.
// A limit reached is reported once per episode (see Episode) of refusals and evictions. Safe from any thread.
//
// Not the manager's ConnectionGate with another rule: the gate holds a place for a connection's
// whole life and must spare those being served, so it keeps a state per connection and takes
// only the place of one waiting for a header. Here every place belongs to a connection that is
// still opening and leaves it within a deadline, so the oldest is the stalest and may go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/episode.hpp"

namespace tavrin::engines {

class PendingLimit : public std::enable_shared_from_this<PendingLimit> {
 public:
  struct Limits {
    std::size_t perSource = 0;
    std::size_t total = 0;
  };
  // What an episode's first event was, for its one log line.
  enum class Event { perSourceRefused, evicted };
  // Called outside the limit's lock with the event and the source it concerned, once per episode.
  using Report = std::function<void(Event, const std::string& group)>;
  // Called outside the lock when a crowd has gone: the places taken have fallen to a sixty-fourth
  // of the total after reaching a quarter of it. The memory the crowd's connections used is free
  // then, and may be given back to the system.
  using Drained = std::function<void()>;

  static std::shared_ptr<PendingLimit> make(Limits limits, Report report = {}, Drained drained = {});
  PendingLimit(Limits limits, Report report, Drained drained);

  // A taken place; giving it up (destruction, or leave) frees it, unless it was evicted.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }
    void leave();
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    friend class PendingLimit;
    Place(std::shared_ptr<PendingLimit> limit, std::uint64_t id) : limit_(std::move(limit)), id_(id) {}
    std::shared_ptr<PendingLimit> limit_;
    std::uint64_t id_ = 0;
  };

  // A place for a connection from `group`, or none when that source holds its limit already.
  // `evict` must end the connection soon (it may run on any thread: post to the connection's
  // own executor). `capped` false: the source's own limit does not apply (connections this
  // machine's own components hand over, which all share one address).
  Place enter(const std::string& group, std::function<void()> evict, bool capped = true);

  std::size_t taken() const;
  std::size_t takenBy(const std::string& group) const;
  const Limits limits;

 private:
  struct Entry {
    std::uint64_t id;
    std::string group;
    std::function<void()> evict;
  };
  void release(std::uint64_t id);

  const Report report_;
  const Drained drained_;
  mutable std::mutex mu_;
  bool crowded_ = false;  // a quarter of the total was reached since the last drain
  std::list<Entry> entries_;  // oldest first
  std::map<std::uint64_t, std::list<Entry>::iterator> byId_;
  std::map<std::string, std::size_t> perGroup_;
  std::uint64_t nextId_ = 1;
  net::Episode episode_;
};

}  // namespace tavrin::engines
