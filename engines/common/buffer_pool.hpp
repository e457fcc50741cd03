// Relay buffers: large, taken only while bytes are moving and given back when a direction goes
// idle, so idle connections hold none and busy ones allocate nothing per chunk. Each reactor
// thread keeps its own free buffers, so taking and giving back share nothing between reactors (a
// buffer given back on another thread than it was taken on joins that thread's free buffers).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tavrin::engines {

class BufferLease {
 public:
  static constexpr std::size_t bufferSize = 64 * 1024;

  BufferLease() = default;
  ~BufferLease() { release(); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  // Takes a buffer unless it holds one.
  void acquire();
  void release();
  std::span<std::uint8_t> span() { return {data_.get(), bufferSize}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace tavrin::engines
