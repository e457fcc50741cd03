// The messages of the forwarding protocol and their pure binary codec (no I/O). The layout is
// written down in PROTOCOL.md beside this folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tavrin::forward::wire {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 3;          // type, body length (big endian)
inline constexpr std::size_t kMaxControlBody = 2048;   // every message but Data
inline constexpr std::size_t kMaxDataBody = 65535;     // the largest length the header can carry
inline constexpr std::size_t kMaxText = 512;           // names, ids and reasons
inline constexpr std::size_t kProofSize = 32;          // HMAC-SHA256
inline constexpr std::size_t kNonceSize = 32;

enum class Type : std::uint8_t {
  challenge = 0x01,
  login = 0x02,
  loginResult = 0x03,
  newProxy = 0x04,
  newProxyResult = 0x05,
  closeProxy = 0x06,
  ping = 0x07,
  pong = 0x08,
  reqWorkConn = 0x09,
  newWorkConn = 0x0a,
  startWorkConn = 0x0b,
  data = 0x10,
  end = 0x11,
};

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Proof = std::array<std::uint8_t, kProofSize>;

struct Challenge {
  std::uint8_t version = kVersion;
  Nonce nonce{};
  bool operator==(const Challenge&) const = default;
};
struct Login {
  std::uint8_t version = kVersion;
  std::string user;
  std::string clientId;
  std::uint8_t poolCount = 0;
  Proof proof{};
  bool operator==(const Login&) const = default;
};
struct LoginResult {
  bool ok = false;
  std::string sessionId;  // empty when refused
  std::string reason;     // generic when refused: the peer learns nothing it could use
  bool operator==(const LoginResult&) const = default;
};
struct NewProxy {
  std::string name;
  std::uint16_t remotePort = 0;
  bool operator==(const NewProxy&) const = default;
};
struct NewProxyResult {
  std::string name;
  bool ok = false;
  std::string reason;
  bool operator==(const NewProxyResult&) const = default;
};
struct CloseProxy {
  std::string name;
  bool operator==(const CloseProxy&) const = default;
};
struct Ping {
  std::uint64_t seq = 0;
  Proof proof{};  // zeros unless the HeartBeats scope is on
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint64_t seq = 0;
  bool operator==(const Pong&) const = default;
};
struct ReqWorkConn {
  bool operator==(const ReqWorkConn&) const = default;
};
struct NewWorkConn {
  std::string sessionId;
  Proof proof{};  // zeros unless the NewWorkConns scope is on
  bool operator==(const NewWorkConn&) const = default;
};
struct StartWorkConn {
  std::string proxyName;
  bool operator==(const StartWorkConn&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};

using Message = std::variant<Challenge, Login, LoginResult, NewProxy, NewProxyResult, CloseProxy, Ping, Pong,
                             ReqWorkConn, NewWorkConn, StartWorkConn, End>;

struct Header {
  Type type;
  std::size_t length;
};

// Refuses an unknown type and a body longer than its type allows.
Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes);
// The body must be exactly one well-formed message of the type: no missing or trailing bytes.
Result<Message> decodeBody(Type type, std::span<const std::uint8_t> body);
// Header and body, ready to write.
std::vector<std::uint8_t> encode(const Message& message);
// The header of a Data frame carrying `length` payload bytes (length <= kMaxDataBody).
void putDataHeader(std::uint8_t* out, std::size_t length);

}  // namespace tavrin::forward::wire
