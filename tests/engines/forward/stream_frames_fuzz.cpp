// The carrier's frame decoder on arbitrary bytes: any input is refused or decoded, never a crash,
// and a decoded open or window frame encodes back to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engines/forward/wire/streams.hpp"

using namespace tavrin::forward::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kStreamHeaderSize) return 0;
  auto header = decodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize>(data, kStreamHeaderSize));
  if (!header || header->length != size - kStreamHeaderSize) return 0;
  auto body = std::span<const std::uint8_t>(data + kStreamHeaderSize, header->length);
  StreamControl again;
  if (header->type == StreamType::open) {
    auto name = decodeOpenBody(body);
    if (!name) return 0;
    again = encodeOpen(header->id, *name);
  } else if (header->type == StreamType::window) {
    auto increment = decodeWindowBody(body);
    if (!increment) return 0;
    again = encodeWindow(header->id, *increment);
  } else {
    return 0;
  }
  if (again.size != size || std::memcmp(again.bytes.data(), data, size) != 0) std::abort();
  return 0;
}
