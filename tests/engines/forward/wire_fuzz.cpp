// The message decoder on arbitrary bytes: any input is refused or decoded, never a crash, and a
// whole decoded message encodes back to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engines/forward/wire/messages.hpp"

using namespace tavrin::forward::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  auto header = decodeHeader(std::span<const std::uint8_t, kHeaderSize>(data, kHeaderSize));
  if (!header || header->type == Type::data) return 0;
  std::size_t length = std::min(header->length, size - kHeaderSize);
  auto message = decodeBody(header->type, std::span<const std::uint8_t>(data + kHeaderSize, length));
  if (!message) return 0;
  auto again = encode(*message);
  if (length == header->length &&
      (again.size() != kHeaderSize + length || std::memcmp(again.data(), data, again.size()) != 0)) {
    std::abort();
  }
  return 0;
}
