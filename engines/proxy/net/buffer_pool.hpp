// Relay buffers: large, taken only while bytes are moving and given back when a direction goes
// idle, so idle connections hold none and busy ones allocate nothing per chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tavrin::proxy {

class BufferPool {
 public:
  static constexpr std::size_t bufferSize = 64 * 1024;

  class Lease {
   public:
    Lease() = default;
    explicit Lease(BufferPool& pool) : pool_(&pool), data_(pool.take()) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    std::span<std::uint8_t> span() { return {data_.get(), bufferSize}; }
    void release() {
      if (data_) pool_->give(std::move(data_));
    }
    void acquire(BufferPool& pool) {
      pool_ = &pool;
      if (!data_) data_ = pool.take();
    }

   private:
    BufferPool* pool_ = nullptr;
    std::unique_ptr<std::uint8_t[]> data_;
  };

 private:
  std::unique_ptr<std::uint8_t[]> take();
  void give(std::unique_ptr<std::uint8_t[]> buffer);

  static constexpr std::size_t keepFree = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

}  // namespace tavrin::proxy
