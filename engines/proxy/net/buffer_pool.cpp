#include "engines/proxy/net/buffer_pool.hpp"

namespace tavrin::proxy {

std::unique_ptr<std::uint8_t[]> BufferPool::take() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!free_.empty()) {
      auto buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
}

void BufferPool::give(std::unique_ptr<std::uint8_t[]> buffer) {
  std::lock_guard<std::mutex> hold(mu_);
  if (free_.size() < keepFree) free_.push_back(std::move(buffer));
}

}  // namespace tavrin::proxy
