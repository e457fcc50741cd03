// The ClientHello reader on arbitrary bytes: never a crash or a read past the input, and the
// same decision and name however the bytes are cut into the segments a socket delivers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frontend/client_hello.hpp"

using tavrin::ClientHelloReader;

namespace {

struct Read {
  ClientHelloReader::Step step;
  std::string name;
};

Read readIn(std::string_view input, std::size_t segment) {
  ClientHelloReader reader;
  auto step = reader.feed({});
  for (std::size_t at = 0; step == ClientHelloReader::Step::more && at < input.size(); at += segment) {
    step = reader.feed(input.substr(at, segment));
  }
  return {step, step == ClientHelloReader::Step::captured ? reader.serverName() : std::string()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Read whole = readIn(input, size + 1);
  if (whole.name.size() > size) std::abort();
  if (size == 0 || size > tavrin::kMaxClientHelloBytes) return 0;
  const Read cut = readIn(input, 1 + data[0] % 32);
  if (cut.step != whole.step || cut.name != whole.name) std::abort();
  return 0;
}
