/*
 * Translates protocol messages to and from frames: a three-byte header, then a body of big-endian
 * numbers, length-prefixed text and fixed-size byte arrays. For writing, encode collects the
 * fields in a Writer, which puts the header in front once the body's length is known. Reading
 * takes two calls: decodeHeader yields the type and body length, then decodeBody parses exactly
 * that many bytes with a Reader. The field order in encode and decodeFields is the wire layout, so
 * the two must change together. Data frames get only their header here; their payload does not
 * pass through this code.
 */
#include "engines/forward/wire/messages.hpp"

#include <algorithm>
#include <type_traits>

namespace tavrin::forward::wire {

namespace {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u64(std::uint64_t v) {
    // Highest byte first: the shift runs from 56 down to 0, so the value 1 goes out as seven zero
    // bytes and then 01.
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& a) {
    out_.insert(out_.end(), a.begin(), a.end());
  }
  // Two length bytes, then the characters without a terminator: "abc" becomes 00 03 61 62 63, and
  // an empty string is just 00 00.
  void text(const std::string& s) {
    u16(static_cast<std::uint16_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Copies the body behind its header; a body of 300 bytes gets the length bytes 01 2C.
  std::vector<std::uint8_t> finish(Type type) {
    std::vector<std::uint8_t> frame;
    frame.reserve(kHeaderSize + out_.size());
    frame.push_back(static_cast<std::uint8_t>(type));
    frame.push_back(static_cast<std::uint8_t>(out_.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(out_.size()));
    frame.insert(frame.end(), out_.begin(), out_.end());
    return frame;
  }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads fields in order; the first short or malformed field sets `ok` false for good.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  // A successful take has already moved at_ past the field, so the getters look back from it.
  // After a failure the numeric getters return 0, which means nothing until done() has been
  // checked.
  std::uint8_t u8() { return take(1) ? in_[at_ - 1] : 0; }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    return static_cast<std::uint16_t>(in_[at_ - 2] << 8 | in_[at_ - 1]);
  }
  std::uint64_t u64() {
    if (!take(8)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = at_ - 8; i < at_; ++i) v = v << 8 | in_[i];
    return v;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> a{};
    if (take(N)) std::copy_n(in_.begin() + static_cast<long>(at_ - N), N, a.begin());
    return a;
  }
  // Printable ASCII only: these texts end up in log lines.
  std::string text() {
    std::size_t n = u16();
    // The length is held against kMaxText before anything is copied: 512 passes, 513 fails. ok_ is
    // cleared here as well because take is not called when the first test fails.
    if (n > kMaxText || !take(n)) {
      ok_ = false;
      return {};
    }
    std::string s(in_.begin() + static_cast<long>(at_ - n), in_.begin() + static_cast<long>(at_));
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) ok_ = false;
    return s;
  }
  // True only if no read failed and nothing is left over; this is how trailing bytes are refused.
  bool done() const { return ok_ && at_ == in_.size(); }

 private:
  // at_ never passes in_.size(), so the subtraction cannot wrap. A failed take leaves at_ where it
  // was and makes every later one fail, which lets decodeFields read straight through without
  // testing each field.
  bool take(std::size_t n) {
    if (!ok_ || in_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Accepts only 0 and 1, so a bool has a single encoding. A 2 clears the caller's ok, which is
// separate from the Reader's own; a missing byte reads as 0 here and is caught later by done().
bool flag(Reader& r, bool& ok) {
  std::uint8_t v = r.u8();
  if (v > 1) ok = false;
  return v == 1;
}

// Messages with several fields read each one in its own statement, because a read moves the Reader
// and the reads must happen in wire order.
Message decodeFields(Type type, Reader& r, bool& ok) {
  switch (type) {
    case Type::challenge: {
      Challenge m;
      m.version = r.u8();
      m.nonce = r.bytes<kNonceSize>();
      return m;
    }
    case Type::login: {
      Login m;
      m.version = r.u8();
      m.user = r.text();
      m.clientId = r.text();
      m.poolCount = r.u8();
      m.proof = r.bytes<kProofSize>();
      return m;
    }
    case Type::loginResult: {
      LoginResult m;
      m.ok = flag(r, ok);
      m.sessionId = r.text();
      m.reason = r.text();
      return m;
    }
    case Type::newProxy: {
      NewProxy m;
      m.name = r.text();
      m.remotePort = r.u16();
      return m;
    }
    case Type::newProxyResult: {
      NewProxyResult m;
      m.name = r.text();
      m.ok = flag(r, ok);
      m.reason = r.text();
      return m;
    }
    case Type::closeProxy: return CloseProxy{r.text()};
    case Type::ping: {
      Ping m;
      m.seq = r.u64();
      m.proof = r.bytes<kProofSize>();
      return m;
    }
    case Type::pong: return Pong{r.u64()};
    case Type::reqWorkConn: return ReqWorkConn{};
    case Type::newWorkConn: {
      NewWorkConn m;
      m.sessionId = r.text();
      m.proof = r.bytes<kProofSize>();
      return m;
    }
    case Type::startWorkConn: return StartWorkConn{r.text()};
    case Type::end: return End{};
    case Type::data: break;
  }
  // Reached for data and for values outside the enum. The End is only a placeholder: decodeBody
  // discards it because ok is false.
  ok = false;
  return End{};
}

}  // namespace

Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  std::uint8_t t = bytes[0];
  bool known = (t >= 0x01 && t <= 0x0b) || t == 0x10 || t == 0x11;
  if (!known) return failPlain("unknown message type " + std::to_string(t));
  Header h{static_cast<Type>(t), static_cast<std::size_t>(bytes[1] << 8 | bytes[2])};
  // Data is exempt because two length bytes cannot exceed kMaxDataBody. For the other types 08 00
  // (2048) passes and 08 01 (2049) is refused, before the caller has to read the body.
  if (h.type != Type::data && h.length > kMaxControlBody) {
    return failPlain("message of " + std::to_string(h.length) + " bytes is over the limit");
  }
  return h;
}

Result<Message> decodeBody(Type type, std::span<const std::uint8_t> body) {
  if (type == Type::data) return failPlain("data frame where a message was expected");
  Reader r(body);
  bool ok = true;
  Message m = decodeFields(type, r, ok);
  // For a message without fields, such as ReqWorkConn, nothing has been read by now, so only an
  // empty body passes.
  if (!ok || !r.done()) return failPlain("malformed message of type " + std::to_string(static_cast<int>(type)));
  // Challenge and Login are the two messages that carry a version, so later messages rely on the
  // check made on these.
  if (const auto* c = std::get_if<Challenge>(&m); c && c->version != kVersion) {
    return failPlain("unsupported protocol version " + std::to_string(c->version));
  }
  if (const auto* l = std::get_if<Login>(&m); l && l->version != kVersion) {
    return failPlain("unsupported protocol version " + std::to_string(l->version));
  }
  return m;
}

std::vector<std::uint8_t> encode(const Message& message) {
  Writer w;
  // The visitor writes the body and returns the type that belongs to it, so the two are chosen in
  // the same branch.
  auto type = std::visit(
      [&w](const auto& m) -> Type {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Challenge>) {
          w.u8(m.version);
          w.bytes(m.nonce);
          return Type::challenge;
        } else if constexpr (std::is_same_v<M, Login>) {
          w.u8(m.version);
          w.text(m.user);
          w.text(m.clientId);
          w.u8(m.poolCount);
          w.bytes(m.proof);
          return Type::login;
        } else if constexpr (std::is_same_v<M, LoginResult>) {
          w.u8(m.ok ? 1 : 0);
          w.text(m.sessionId);
          w.text(m.reason);
          return Type::loginResult;
        } else if constexpr (std::is_same_v<M, NewProxy>) {
          w.text(m.name);
          w.u16(m.remotePort);
          return Type::newProxy;
        } else if constexpr (std::is_same_v<M, NewProxyResult>) {
          w.text(m.name);
          w.u8(m.ok ? 1 : 0);
          w.text(m.reason);
          return Type::newProxyResult;
        } else if constexpr (std::is_same_v<M, CloseProxy>) {
          w.text(m.name);
          return Type::closeProxy;
        } else if constexpr (std::is_same_v<M, Ping>) {
          w.u64(m.seq);
          w.bytes(m.proof);
          return Type::ping;
        } else if constexpr (std::is_same_v<M, Pong>) {
          w.u64(m.seq);
          return Type::pong;
        } else if constexpr (std::is_same_v<M, ReqWorkConn>) {
          return Type::reqWorkConn;
        } else if constexpr (std::is_same_v<M, NewWorkConn>) {
          w.text(m.sessionId);
          w.bytes(m.proof);
          return Type::newWorkConn;
        } else if constexpr (std::is_same_v<M, StartWorkConn>) {
          w.text(m.proxyName);
          return Type::startWorkConn;
        } else {
          // Stops the build when a new Message alternative has no branch above, instead of sending
          // it as End.
          static_assert(std::is_same_v<M, End>);
          return Type::end;
        }
      },
      message);
  return w.finish(type);
}

// Writes kHeaderSize bytes at out, which must have room for them; the payload belongs right
// behind. A length of 65535 becomes FF FF.
void putDataHeader(std::uint8_t* out, std::size_t length) {
  out[0] = static_cast<std::uint8_t>(Type::data);
  out[1] = static_cast<std::uint8_t>(length >> 8);
  out[2] = static_cast<std::uint8_t>(length);
}

}  // namespace tavrin::forward::wire
