// The VLESS request parser on arbitrary bytes: never a crash or a read past the input; a complete
// header is no longer than the input, every shorter prefix of it is only incomplete, and a TCP
// header without addons encodes back to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/proxy/protocol/vless.hpp"

using namespace tavrin::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  VlessRequest request;
  if (parseVlessRequest(input, request) != Parse::complete) return 0;
  if (request.length > size) std::abort();
  for (std::size_t cut = 0; cut < request.length; ++cut) {
    VlessRequest partial;
    if (parseVlessRequest(input.first(cut), partial) != Parse::incomplete) std::abort();
  }
  if (request.command == vlessCommandTCP && data[17] == 0) {
    std::vector<std::uint8_t> again;
    appendVlessRequest(again, request.user, request.destination);
    if (again.size() != request.length || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  }
  return 0;
}
