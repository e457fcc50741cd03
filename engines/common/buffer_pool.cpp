#include "engines/common/buffer_pool.hpp"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrin::engines {
namespace {

// Enough for a burst of busy connections on one reactor; more are freed.
constexpr std::size_t keepFree = 64;

using FreeList = std::vector<std::unique_ptr<std::uint8_t[]>>;

#ifdef _WIN32
// With mingw-w64's threads a thread_local object that has a destructor crashes its thread's end
// (its storage is freed before the destructor runs), so each thread's list is kept in fiber-local
// storage, which the system hands to deleteFreeList when the thread ends.
void WINAPI deleteFreeList(void* list) { delete static_cast<FreeList*>(list); }

FreeList& freeBuffers() {
  static const DWORD slot = ::FlsAlloc(deleteFreeList);
  auto* list = static_cast<FreeList*>(::FlsGetValue(slot));
  if (list == nullptr) {
    list = new FreeList();
    ::FlsSetValue(slot, list);
  }
  return *list;
}
#else
FreeList& freeBuffers() {
  thread_local FreeList buffers;
  return buffers;
}
#endif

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

}  // namespace tavrin::engines
