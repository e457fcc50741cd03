// The mux frame reader on arbitrary bytes: never a crash or a read past the input; a complete
// header is no longer than the input, every shorter prefix of it is only incomplete, and a new
// TCP stream without data encodes back to a header that reads the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engines/proxy/protocol/mux.hpp"

using namespace tavrin::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  MuxFrame frame;
  if (parseMuxFrameHeader(input, frame) != Parse::complete) return 0;
  if (frame.headerLength > size) std::abort();
  for (std::size_t cut = 0; cut < frame.headerLength; ++cut) {
    MuxFrame partial;
    if (parseMuxFrameHeader(input.first(cut), partial) != Parse::incomplete) std::abort();
  }
  if (frame.status == MuxStatus::open) {
    std::vector<std::uint8_t> again;
    appendMuxOpen(again, frame.id, frame.network, frame.destination, {});
    MuxFrame back;
    if (parseMuxFrameHeader(again, back) != Parse::complete || back.id != frame.id || back.network != frame.network ||
        back.destination.port != frame.destination.port || back.destination.domain != frame.destination.domain ||
        back.destination.ip.has_value() != frame.destination.ip.has_value() || back.headerLength != again.size()) {
      std::abort();
    }
  }
  return 0;
}
