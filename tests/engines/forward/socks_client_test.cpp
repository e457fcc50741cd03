// The client's SOCKS5 codec on byte tables (each reply whole, cut at every byte, and followed by
// the tunnel's first bytes, which the reply must never take), and socksConnect on a socket against
// a scripted proxy.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engines/forward/detail/dial.hpp"
#include "engines/forward/loopback_services.hpp"
#include "engines/forward/wire/socks_client.hpp"

namespace tavrin::forward {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wire::SocksParse;
using Bytes = std::vector<std::uint8_t>;

// Values are ints so tables can mix decimal, hex and character counts; each is cut to its low
// eight bits. The tail goes in raw, with no length or terminator, so a caller writes the length
// byte itself, like the 9 before "relay.lan".
Bytes bytesOf(std::initializer_list<int> values, std::string_view tail = {}) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four head bytes, four of address and two of port make 10; the port 0x1f 0x90 is 8080, high byte
// first.
const Bytes kIPv4Reply = bytesOf({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
// The 18 zero bytes are a 16-byte address and a 2-byte port, 22 in all with the head. Bytes(18, 0)
// needs its parentheses: braces would make a vector of the two bytes 18 and 0.
const Bytes kIPv6Reply = concat(bytesOf({5, 0, 0, 4}), Bytes(18, 0));
// A name carries its own length: 4 head bytes, the length byte, 9 characters and 2 of port make
// 16.
const Bytes kNameReply = concat(bytesOf({5, 0, 0, 3, 9}, "relay.lan"), bytesOf({0, 80}));
const Bytes kTunnel = bytesOf({}, "tunnel bytes");

TEST(SocksClientCodec, ConnectRepliesEndAtTheirOwnLength) {
  struct Case {
    const char* what;
    Bytes reply;
  };
  const Case cases[] = {
      {"IPv4 bound address", kIPv4Reply},
      {"IPv6 bound address", kIPv6Reply},
      {"name bound address", kNameReply},
      {"empty name", bytesOf({5, 0, 0, 3, 0, 0, 0})},
      {"reserved byte set", bytesOf({5, 0, 0x7f, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SocksParse whole = wire::parseSocksConnectReply(c.reply);
    ASSERT_EQ(whole.state, SocksParse::State::done) << c.what << ": " << whole.reason;
    EXPECT_EQ(whole.bytes, c.reply.size()) << c.what;
    // With the tunnel's first bytes behind it, the reply still takes only its own.
    SocksParse followed = wire::parseSocksConnectReply(concat(c.reply, kTunnel));
    ASSERT_EQ(followed.state, SocksParse::State::done) << c.what;
    EXPECT_EQ(followed.bytes, c.reply.size()) << c.what;
    // Cut at every byte: more is needed, and never more than the rest of the reply.
    for (std::size_t cut = 0; cut < c.reply.size(); ++cut) {
      // A cut of 0 hands the parser an empty span, which must also count as an unfinished reply.
      SocksParse part = wire::parseSocksConnectReply(std::span(c.reply).first(cut));
      ASSERT_EQ(part.state, SocksParse::State::needMore) << c.what << " cut at " << cut;
      // Asking for nothing would leave a reader that reads what it is told going round without
      // progress; asking past the end would make it swallow tunnel bytes. For the IPv4 reply cut
      // at 6, the answer must lie between 1 and 4.
      EXPECT_GE(part.bytes, 1u) << c.what << " cut at " << cut;
      EXPECT_LE(cut + part.bytes, c.reply.size()) << c.what << " cut at " << cut;
    }
    // Reading exactly what is asked for off reply + tunnel lands on the reply's end.
    const Bytes stream = concat(c.reply, kTunnel);
    std::size_t taken = 0;
    // The empty input gives the size of the first read; from there the parser's own answers drive
    // the loop.
    SocksParse step = wire::parseSocksConnectReply({});
    while (step.state == SocksParse::State::needMore) {
      taken += step.bytes;
      // This must come before the next parse, since first() on a span requires a count within its
      // size.
      ASSERT_LE(taken, stream.size()) << c.what;
      // The parser keeps no state between calls here, so each step hands it the whole prefix from
      // the first byte again.
      step = wire::parseSocksConnectReply(std::span(stream).first(taken));
    }
    EXPECT_EQ(step.state, SocksParse::State::done) << c.what;
    EXPECT_EQ(taken, c.reply.size()) << c.what;
  }
}

TEST(SocksClientCodec, BadConnectRepliesAreRefusedWithTheirReason) {
  struct Case {
    Bytes reply;
    std::string reason;
    // The proxy's own reply code when it refused, and 0 when the reply was malformed, so the two
    // kinds of invalid can be told apart.
    std::uint8_t refusal;
  };
  // Several rows stop early on purpose: a refusal is final at its second byte and a wrong version
  // at its first, so the parser must not ask for the rest. The code is printed in decimal, 0x2a as
  // 42.
  const Case cases[] = {
      {bytesOf({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "refused (reply 5: connection refused)", 5},
      {bytesOf({5, 2}), "refused (reply 2: connection not allowed by ruleset)", 2},
      {bytesOf({5, 1, 0, 1}), "refused (reply 1: general SOCKS server failure)", 1},
      {bytesOf({5, 4}), "refused (reply 4: host unreachable)", 4},
      {bytesOf({5, 8}), "refused (reply 8: address type not supported)", 8},
      {bytesOf({5, 0x2a}), "refused (reply 42: unassigned)", 0x2a},
      {bytesOf({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "malformed reply (version 4)", 0},
      {bytesOf({0}), "malformed reply (version 0)", 0},
      {bytesOf({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}), "malformed reply (address type 2)", 0},
      {bytesOf({5, 0, 0, 0}), "malformed reply (address type 0)", 0},
  };
  for (const Case& c : cases) {
    SocksParse parsed = wire::parseSocksConnectReply(c.reply);
    ASSERT_EQ(parsed.state, SocksParse::State::invalid) << c.reason;
    EXPECT_EQ(parsed.reason, c.reason);
    EXPECT_EQ(parsed.refusal, c.refusal) << c.reason;
  }
}

TEST(SocksClientCodec, MethodReply) {
  struct Case {
    Bytes reply;
    SocksParse::State state;
    // The meaning follows the state: the reply's length when done, the count still missing when
    // more is needed (2 for no input, 1 after the version byte), and 0 when invalid.
    std::size_t bytes;
    std::string reason;
  };
  const Case cases[] = {
      {bytesOf({5, 0}), SocksParse::State::done, 2, ""},
      {bytesOf({5, 0}, "tunnel"), SocksParse::State::done, 2, ""},
      {bytesOf({}), SocksParse::State::needMore, 2, ""},
      {bytesOf({5}), SocksParse::State::needMore, 1, ""},
      {bytesOf({5, 0xff}), SocksParse::State::invalid, 0, "wants an authentication we do not offer (method 255)"},
      {bytesOf({5, 2}), SocksParse::State::invalid, 0, "wants an authentication we do not offer (method 2)"},
      {bytesOf({4}), SocksParse::State::invalid, 0, "malformed reply (version 4)"},
  };
  for (const Case& c : cases) {
    SocksParse parsed = wire::parseSocksMethodReply(c.reply);
    EXPECT_EQ(parsed.state, c.state) << c.reason;
    EXPECT_EQ(parsed.bytes, c.bytes) << c.reason;
    EXPECT_EQ(parsed.reason, c.reason);
  }
}

TEST(SocksClientCodec, ConnectRequestCarriesAddressesAsAddressesAndNamesAsNames) {
  struct Case {
    std::string host;
    std::uint16_t port;
    Bytes want;  // empty: refused
  };
  // The name's length travels in one byte, so 255 characters is the longest that fits and 256 must
  // be refused.
  const std::string longest(255, 'a');
  const Case cases[] = {
      {"127.0.0.1", 7000, bytesOf({5, 1, 0, 1, 127, 0, 0, 1, 0x1b, 0x58})},
      {"::1", 443, concat(concat(bytesOf({5, 1, 0, 4}), Bytes(15, 0)), bytesOf({1, 0x01, 0xbb}))},
      {"relay.example", 65535, concat(bytesOf({5, 1, 0, 3, 13}, "relay.example"), bytesOf({0xff, 0xff}))},
      // A scoped address means nothing to the proxy's host: it travels as the text it is.
      {"fe80::1%eth0", 80, concat(bytesOf({5, 1, 0, 3, 12}, "fe80::1%eth0"), bytesOf({0, 80}))},
      {longest, 1, concat(bytesOf({5, 1, 0, 3, 255}, longest), bytesOf({0, 1}))},
      {std::string(256, 'a'), 1, {}},
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    auto request = wire::socksConnectRequest(c.host, c.port);
    // A valid request is never empty, so an empty vector can stand for refusal. The loop moves on
    // here because a refused request holds no bytes to compare.
    if (c.want.empty()) {
      EXPECT_FALSE(request) << c.host.size();
      continue;
    }
    ASSERT_TRUE(request) << c.host << ": " << request.error().text();
    EXPECT_EQ(*request, c.want) << c.host;
  }
}

// A proxy that answers the greeting with `method`, reads the request, and sends `reply` in the
// given pieces with a pause between them; what it read is handed back.
struct ScriptedProxy {
  Bytes method;
  std::vector<Bytes> reply;
  // Set exactly once on either path through the script, as a second set_value would throw.
  std::promise<Bytes> received;

  // The script keeps a pointer to this object, so the proxy must stay in place and outlive the
  // service that runs it.
  test::ScriptedService::Script script() {
    return [this](int fd, const std::atomic<bool>&) {
      // Bounds each recv at ten seconds, so a client that falls silent cannot hold the script
      // forever.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      Bytes got(3);
      if (::recv(fd, got.data(), got.size(), MSG_WAITALL) != 3) {
        received.set_value(got);
        return;
      }
      ::send(fd, method.data(), method.size(), MSG_NOSIGNAL);
      // The request's head tells how long it is; the scripts here send only names.
      Bytes head(5);
      // A client that turns down the method closes without a request; the read then comes up short
      // and only the greeting is reported.
      if (::recv(fd, head.data(), head.size(), MSG_WAITALL) == 5) {
        // The fifth byte is the name's length and two port bytes follow the name: "relay.example"
        // gives 13 + 2 = 15 more, 20 for the whole request.
        Bytes rest(head[4] + 2u);
        ::recv(fd, rest.data(), rest.size(), MSG_WAITALL);
        got = concat(concat(got, head), rest);
      }
      received.set_value(got);
      // Without the pause, pieces could reach the client merged into one read. The write side is
      // closed after the last one, which ends the client's wait on a short reply and the test's
      // read of the tunnel.
      for (const Bytes& piece : reply) {
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::shutdown(fd, SHUT_WR);
    };
  }
};

// `bytes` cut at the given offsets.
std::vector<Bytes> piecesOf(const Bytes& bytes, std::initializer_list<std::size_t> cuts) {
  std::vector<Bytes> out;
  std::size_t from = 0;
  // Offsets must ascend and stay within the bytes. The 28 bytes of name reply and tunnel cut at 3,
  // 5 and 15 give pieces of 3, 2, 10 and 13, the last starting with the reply's final byte.
  for (std::size_t cut : cuts) {
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    from = cut;
  }
  out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  return out;
}

TEST(SocksConnect, ReadsTheReplyAndLeavesTheTunnelOnTheSocket) {
  struct Case {
    const char* what;
    Bytes method;
    std::vector<Bytes> reply;
    std::string error;  // empty: the tunnel's bytes follow
  };
  const Case cases[] = {
      {"reply and tunnel in one piece", {5, 0}, {concat(kIPv4Reply, kTunnel)}, ""},
      {"reply in pieces, the tunnel behind its last byte", {5, 0}, piecesOf(concat(kNameReply, kTunnel), {3, 5, 15}), ""},
      {"refusal", {5, 0}, {bytesOf({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
       "SOCKS5 proxy refused the connection to relay.example:7000 (reply 5: connection refused)"},
      {"authentication wanted", {5, 2}, {}, "SOCKS5 proxy: wants an authentication we do not offer (method 2)"},
      {"reply cut short", {5, 0}, {piecesOf(kIPv4Reply, {6})[0]}, "SOCKS5 proxy: "},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy{c.method, c.reply, {}};
    auto received = proxy.received.get_future();
    test::ScriptedService service(proxy.script());

    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())});
    // Stays empty if the coroutine has not finished when the run's time is up, which is told apart
    // from finishing with an error.
    std::optional<Result<void>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await detail::socksConnect(socket, "relay.example", 7000); },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value()) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(*result) << c.what << ": " << result->error().text();
      test::setTimeouts(socket);
      std::string rest;
      boost::system::error_code ec;
      // Reads to the end of the stream, so ec normally holds eof and the content is what counts:
      // any tunnel byte taken along with the reply would be missing from rest.
      asio::read(socket, asio::dynamic_buffer(rest), ec);
      EXPECT_EQ(rest, std::string(kTunnel.begin(), kTunnel.end())) << c.what;
    } else {
      ASSERT_FALSE(*result) << c.what;
      // Only the start is compared, because the short reply's row fixes just the prefix and leaves
      // the rest of the text open.
      EXPECT_TRUE(result->error().text().starts_with(c.error)) << c.what << ": " << result->error().text();
    }
    socket.close();  // a proxy still waiting for a request it will not get gives up

    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    Bytes expected(wire::kSocksGreeting.begin(), wire::kSocksGreeting.end());
    // The request is due only after method 0. For method 2 the greeting alone is expected, which
    // shows that the client sent nothing more after turning it down.
    if (c.method == Bytes{5, 0}) expected = concat(expected, *wire::socksConnectRequest("relay.example", 7000));
    EXPECT_EQ(received.get(), expected) << c.what;
  }
}

}  // namespace
}  // namespace tavrin::forward
