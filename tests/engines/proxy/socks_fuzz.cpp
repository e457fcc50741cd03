// The SOCKS5 greeting and request parsers on arbitrary bytes (the greeting first, the request on
// what follows it): never a crash or a read past the input; a complete message is no longer than
// the input and every shorter prefix of it is only incomplete; a complete request encodes back to
// the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/proxy/protocol/address_codec.hpp"
#include "engines/proxy/protocol/socks.hpp"

using namespace tavrin::proxy;

namespace {

template <class Message, class Parser>
bool completeAndSound(std::span<const std::uint8_t> input, Message& out, Parser parse) {
  if (parse(input, out) != Parse::complete) return false;
  if (out.length > input.size()) std::abort();
  for (std::size_t cut = 0; cut < out.length; ++cut) {
    Message partial;
    if (parse(input.first(cut), partial) != Parse::incomplete) std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  SocksGreeting greeting;
  if (completeAndSound(input, greeting, parseSocksGreeting)) input = input.subspan(greeting.length);
  SocksRequest request;
  if (!completeAndSound(input, request, parseSocksRequest)) return 0;
  std::vector<std::uint8_t> again = {5, request.command, 0};
  appendAddress(again, request.destination, 1, 3, 4);
  again.push_back(static_cast<std::uint8_t>(request.destination.port >> 8));
  again.push_back(static_cast<std::uint8_t>(request.destination.port & 0xff));
  if (again.size() != request.length || std::memcmp(again.data(), input.data(), again.size()) != 0) std::abort();
  return 0;
}
