// Traffic counts of an engine: one row per user or service, and for each row one cell per reactor.
// A cell is written only by its reactor's thread and read by any thread, so the data path pays a
// plain load, add and store per count (no lock, no read-modify-write shared between threads), and
// a reading sums a row's cells. Each count is an atomic written with relaxed order: the writer is
// its only writer, so nothing is lost, and a reader on another thread sees a value that was real
// (a plain integer would be a data race by the language's rules, even where the hardware does the
// same thing). `closed` is stored with release order and read first with acquire, so a reading
// never sees more connections closed than opened.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrin::engines {

// A count with one writing thread, or with many when it is the off-reactor cell's.
class OwnCount {
 public:
  void add(std::uint64_t n, std::memory_order order = std::memory_order_relaxed) {
    if (manyWriters_) {
      value_.fetch_add(n, order);
    } else {
      value_.store(value_.load(std::memory_order_relaxed) + n, order);
    }
  }
  std::uint64_t read(std::memory_order order = std::memory_order_relaxed) const { return value_.load(order); }
  void allowManyWriters() { manyWriters_ = true; }

 private:
  std::atomic<std::uint64_t> value_{0};
  bool manyWriters_ = false;
};

// A row's counts on one reactor; a cache line of its own, so reactors never share one.
struct alignas(64) TrafficCell {
  OwnCount up;    // from the user towards the destination or service
  OwnCount down;  // back to the user
  OwnCount opened;
  OwnCount closed;
  OwnCount refused;

  void open() { opened.add(1); }
  void close() { closed.add(1, std::memory_order_release); }
  void allowManyWriters() {
    for (OwnCount* count : {&up, &down, &opened, &closed, &refused}) count->allowManyWriters();
  }
};

// A row's counts over every reactor: the one form an engine hands its rows out in (a user's, a
// service's), so that no row is filled count by count.
struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t opened = 0;
  std::uint64_t open = 0;  // opened and not yet closed
  std::uint64_t refused = 0;
};

class TrafficTable {
 public:
  TrafficTable(std::size_t rows, std::size_t reactors)
      : rows_(rows), reactors_(reactors), cells_(std::make_unique<TrafficCell[]>(rows * (reactors + 1))) {
    for (std::size_t row = 0; row < rows; ++row) cells_[reactors * rows_ + row].allowManyWriters();
  }

  std::size_t rows() const { return rows_; }
  // The cell of `row` that reactor `reactor`'s thread alone writes; for a reactor index at or
  // past the number of reactors (a connection on no reactor), the row's shared cell.
  TrafficCell& cell(std::size_t reactor, std::size_t row) {
    return cells_[std::min(reactor, reactors_) * rows_ + row];
  }
  // Any thread.
  TrafficTotals sum(std::size_t row) const {
    TrafficTotals totals;
    std::uint64_t closed = 0;
    for (std::size_t r = 0; r <= reactors_; ++r) {
      const TrafficCell& c = cells_[r * rows_ + row];
      closed += c.closed.read(std::memory_order_acquire);
      totals.opened += c.opened.read();
      totals.up += c.up.read();
      totals.down += c.down.read();
      totals.refused += c.refused.read();
    }
    totals.open = totals.opened - closed;
    return totals;
  }
  // Both directions' bytes of `row`: what a quota counts, read on the data path. Any thread.
  std::uint64_t bytes(std::size_t row) const {
    std::uint64_t sum = 0;
    for (std::size_t r = 0; r <= reactors_; ++r) {
      const TrafficCell& c = cells_[r * rows_ + row];
      sum += c.up.read() + c.down.read();
    }
    return sum;
  }

 private:
  std::size_t rows_;
  std::size_t reactors_;
  std::unique_ptr<TrafficCell[]> cells_;
};

// A connection's place in its row's open count, on its reactor: closed when it ends.
class OpenTraffic {
 public:
  OpenTraffic() = default;
  explicit OpenTraffic(TrafficCell& cell) : cell_(&cell) { cell_->open(); }
  ~OpenTraffic() {
    if (cell_ != nullptr) cell_->close();
  }
  OpenTraffic(const OpenTraffic&) = delete;
  OpenTraffic& operator=(const OpenTraffic&) = delete;
  TrafficCell* cell() const { return cell_; }

 private:
  TrafficCell* cell_ = nullptr;
};

}  // namespace tavrin::engines
