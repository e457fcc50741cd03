// The ClientHello reader, the first code that bytes from the internet reach: hellos as real
// clients send them and as no client should, fed whole, a byte at a time and in records of a few
// bytes; and the same reading on a socket, which keeps every byte it read for the replay.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frontend/client_hello.hpp"
#include "support/flood.hpp"
#include "support/loopback.hpp"

namespace tavrin {
namespace {

using Step = ClientHelloReader::Step;

std::string u8(std::size_t n) { return std::string(1, static_cast<char>(n & 0xff)); }
std::string u16(std::size_t n) { return u8(n >> 8) + u8(n); }
std::string u24(std::size_t n) { return u8(n >> 16) + u16(n); }

std::string extension(std::uint16_t type, const std::string& body) { return u16(type) + u16(body.size()) + body; }

// A server_name extension's body: a list of typed names.
std::string nameList(const std::vector<std::pair<int, std::string>>& names) {
  std::string list;
  for (const auto& [type, name] : names) list += u8(type) + u16(name.size()) + name;
  return u16(list.size()) + list;
}
std::string sni(const std::string& name) { return extension(0, nameList({{0, name}})); }

// An ALPN extension's body from its protocol names.
std::string alpn(const std::vector<std::string>& protocols) {
  std::string list;
  for (const std::string& p : protocols) list += u8(p.size()) + p;
  return extension(16, u16(list.size()) + list);
}

// A TLS 1.2 ClientHello handshake message with these extensions (none at all when empty).
std::string helloMessage(const std::string& extensions) {
  std::string body = "\x03\x03" + std::string(32, 'r') + u8(0) + u16(2) + "\xc0\x2f" + u8(1) + std::string(1, '\0');
  if (!extensions.empty()) body += u16(extensions.size()) + extensions;
  return "\x01" + u24(body.size()) + body;
}

// A handshake message in TLS records of at most `size` bytes each.
std::string records(const std::string& message, std::size_t size = 16384) {
  std::string out;
  for (std::size_t at = 0; at < message.size(); at += size) {
    const std::string part = message.substr(at, size);
    out += "\x16\x03\x01" + u16(part.size()) + part;
  }
  return out;
}

std::string hello(const std::string& extensions) { return records(helloMessage(extensions)); }

// An SSLv2-style hello as old clients sent it: a two-byte record header, a v3 cipher, a challenge.
std::string sslv2Hello() {
  const std::string body = "\x01\x03\x03" + u16(3) + u16(0) + u16(32) + std::string("\x00\x00\x2f", 3) +
                           std::string(32, 'c');
  return "\x80" + u8(body.size()) + body;
}

struct Read {
  Step step;
  std::string serverName;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& r) {
  const char* steps[] = {"more", "captured", "refused"};
  return out << steps[static_cast<int>(r.step)] << " \"" << r.serverName << "\"";
}

// Feeds `bytes` in segments of `segment` bytes (all at once for 0) until the reader decides.
Read feed(const std::string& bytes, std::size_t segment) {
  ClientHelloReader reader;
  Step step = reader.feed({});
  if (segment == 0) segment = bytes.size() + 1;
  for (std::size_t at = 0; step == Step::more && at < bytes.size(); at += segment) {
    step = reader.feed(std::string_view(bytes).substr(at, segment));
  }
  return {step, step == Step::captured ? reader.serverName() : ""};
}

TEST(ClientHelloReader, ReadsEveryFormOfAHelloAndRefusesWhatIsNone) {
  const std::string real = test::clientHelloFor("proxy.example");
  const std::string realMessage = real.substr(5);  // one record, as OpenSSL's client writes it
  const std::string padding = extension(21, std::string(20000, '\0'));
  std::string overrun = helloMessage(sni("a.example"));
  overrun[46] = static_cast<char>(overrun[46] + 10);  // the extensions' length, 10 more than there are
  struct Case {
    const char* what;
    std::string bytes;
    Read read;
  };
  const std::vector<Case> cases{
      {"an OpenSSL client's hello", real, {Step::captured, "proxy.example"}},
      {"the same in records of 7 bytes", records(realMessage, 7), {Step::captured, "proxy.example"}},
      {"followed by the client's next bytes", real + "\x17\x03\x03" + u16(3) + "abc", {Step::captured, "proxy.example"}},
      {"a name of any case and length", hello(sni("Proxy.EXAMPLE." + std::string(200, 'x'))),
       {Step::captured, "Proxy.EXAMPLE." + std::string(200, 'x')}},
      {"no extensions at all", hello(""), {Step::captured, ""}},
      {"extensions, no server name", hello(alpn({"h2"})), {Step::captured, ""}},
      {"another name type beside the host name", hello(extension(0, nameList({{7, "other"}, {0, "a.example"}}))),
       {Step::captured, "a.example"}},
      {"two host names in one list", hello(extension(0, nameList({{0, "a.example"}, {0, "b.example"}}))),
       {Step::refused, ""}},
      {"an empty host name", hello(sni("")), {Step::refused, ""}},
      {"an empty name list", hello(extension(0, u16(0))), {Step::refused, ""}},
      {"a name list longer than its extension", hello(extension(0, u16(40) + u8(0) + u16(9) + "a.example")),
       {Step::refused, ""}},
      {"a name longer than its list", hello(extension(0, u16(12) + u8(0) + u16(30) + "a.example")),
       {Step::refused, ""}},
      {"the server name extension twice", hello(sni("a.example") + sni("b.example")), {Step::refused, ""}},
      // ALPN is for whoever terminates the TLS to judge; the entry reads only the name.
      {"ALPN with an empty protocol name", hello(sni("a.example") + alpn({"", "h2"})), {Step::captured, "a.example"}},
      {"ALPN of a thousand protocols", hello(sni("a.example") + alpn(std::vector<std::string>(1000, "x/1"))),
       {Step::captured, "a.example"}},
      {"ALPN whose list runs past its end", hello(sni("a.example") + extension(16, u16(50) + u8(2) + "h2")),
       {Step::captured, "a.example"}},
      {"a hello of 20 KiB over two records", hello(sni("a.example") + padding), {Step::captured, "a.example"}},
      {"a hello in one-byte records past the entry's bound",
       records(helloMessage(sni("a.example") + extension(21, std::string(11000, '\0'))), 1), {Step::refused, ""}},
      {"a hello declaring 16 MiB", "\x16\x03\x01" + u16(4) + "\x01\xff\xff\xff", {Step::refused, ""}},
      {"a record longer than TLS allows", "\x16\x03\x01" + u16(18433) + std::string(18433, '\x01'),
       {Step::refused, ""}},
      {"extensions that overrun the hello", records(overrun), {Step::refused, ""}},
      {"a handshake message that is not a hello", records("\x02" + helloMessage("").substr(1)), {Step::refused, ""}},
      {"an SSLv2-style hello, which can name nothing", sslv2Hello(), {Step::captured, ""}},
      {"all but the last byte", real.substr(0, real.size() - 1), {Step::more, ""}},
      {"a record header alone", real.substr(0, 5), {Step::more, ""}},
      {"nothing", "", {Step::more, ""}},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", {Step::refused, ""}},
      {"an alert", "\x15\x03\x01" + u16(2) + "\x02\x28", {Step::refused, ""}},
  };
  for (const Case& c : cases) {
    for (std::size_t segment : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
      EXPECT_EQ(feed(c.bytes, segment), c.read) << c.what << ", in segments of " << segment;
    }
  }
}

// On a socket: what was read is kept, whatever the reader made of it, and the peer's end ends it.
TEST(ReadClientHello, KeepsEveryByteItReadForTheReplay) {
  const std::string real = test::clientHelloFor("proxy.example");
  struct Case {
    const char* what;
    std::string sent;
    bool thenEnd;
    bool captured;
    std::string serverName;
  };
  const Case cases[] = {
      {"a hello and the client's next bytes", real + "later", false, true, "proxy.example"},
      {"half a hello, then the end", real.substr(0, real.size() / 2), true, false, ""},
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    test::TcpClient client(acceptor.local_endpoint().port());
    boost::asio::ip::tcp::socket socket = acceptor.accept();
    ASSERT_TRUE(client.send(c.sent));
    if (c.thenEnd) client.shutdownSend();
    auto read = boost::asio::co_spawn(io, readClientHello(socket), boost::asio::use_future);
    io.run();
    const ClientHello hello = read.get();
    EXPECT_EQ(hello.captured, c.captured);
    EXPECT_EQ(hello.serverName, c.serverName);
    EXPECT_EQ(hello.bytes, c.sent);
  }
}

}  // namespace
}  // namespace tavrin
