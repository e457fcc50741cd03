// Relay buffers: large, taken only while bytes are moving and given back when a direction goes
// idle, so idle connections hold none and busy ones allocate nothing per chunk. Each reactor
// thread keeps its own free buffers (a connection stays on its reactor), so taking and giving
// back share nothing between reactors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tavrin::proxy {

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

}  // namespace tavrin::proxy
