#include "engines/proxy/net/buffer_pool.hpp"

#include <vector>

namespace tavrin::proxy {
namespace {

// Enough for a burst of busy connections on one reactor; more are freed.
constexpr std::size_t keepFree = 64;

std::vector<std::unique_ptr<std::uint8_t[]>>& freeBuffers() {
  thread_local std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  return buffers;
}

}  // namespace

void BufferLease::acquire() {
  if (data_) return;
  auto& free = freeBuffers();
  if (free.empty()) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
    return;
  }
  data_ = std::move(free.back());
  free.pop_back();
}

void BufferLease::release() {
  if (!data_) return;
  auto& free = freeBuffers();
  if (free.size() < keepFree) free.push_back(std::move(data_));
  data_.reset();
}

}  // namespace tavrin::proxy
