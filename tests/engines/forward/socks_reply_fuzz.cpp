// The client's SOCKS5 reply parsers on arbitrary bytes (the method reply first, the CONNECT reply
// on what follows it): never a crash or a read past the input; a finished reply is no longer than
// the input and as long as its own address type says, parses the same on its own, and every
// shorter prefix of it asks for more without asking past its end; a refusal names the code the
// proxy sent.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engines/forward/wire/socks_client.hpp"

using namespace tavrin::forward::wire;

namespace {

using Parser = SocksParse (*)(std::span<const std::uint8_t>);

void check(bool holds) {
  if (!holds) std::abort();
}

// What the reply's own bytes say its length is.
std::size_t ownLength(Parser parse, std::span<const std::uint8_t> reply) {
  if (parse == parseSocksMethodReply) return 2;
  switch (reply[3]) {
    case 1: return 10;
    case 4: return 22;
    default: return 7u + reply[4];
  }
}

// The parse of `input`; the length it took when it finished, else nothing.
std::optional<std::size_t> sound(Parser parse, std::span<const std::uint8_t> input) {
  const SocksParse whole = parse(input);
  switch (whole.state) {
    case SocksParse::State::needMore:
      check(whole.bytes >= 1);
      return std::nullopt;
    case SocksParse::State::invalid:
      check(!whole.reason.empty());
      check(whole.refusal == 0 || (input.size() >= 2 && input[1] == whole.refusal));
      return std::nullopt;
    case SocksParse::State::done: break;
  }
  const std::size_t length = whole.bytes;
  check(length <= input.size());
  check(length == ownLength(parse, input));
  const SocksParse alone = parse(input.first(length));
  check(alone.state == SocksParse::State::done && alone.bytes == length);
  for (std::size_t cut = 0; cut < length; ++cut) {
    const SocksParse part = parse(input.first(cut));
    check(part.state == SocksParse::State::needMore);
    check(part.bytes >= 1 && cut + part.bytes <= length);
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  auto method = sound(parseSocksMethodReply, input);
  if (method) input = input.subspan(*method);
  sound(parseSocksConnectReply, input);
  return 0;
}
