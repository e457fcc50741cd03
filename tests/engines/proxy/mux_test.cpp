// A mux connection spoken by hand to our VLESS inbound (plain TCP, so that one thread may write
// while another reads): what it refuses, it refuses stream by stream while the rest carry on,
// and what it does not serve it says in its log once a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "engines/proxy/inbound/mux_session.hpp"
#include "engines/proxy/protocol/mux.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using test::TcpClient;
using tavrin::test::TcpListener;

std::string relayWithoutTls() {
  std::string rules = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct"})";
  std::string document = test::edit(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rules),
                                    R"("tls":{"enabled":true)", R"("tls":{"enabled":false)");
  return test::edit(document, R"("level":"")", R"("level":"warn")");
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A request of the given command for alice, without a destination for the mux command.
std::string request(char command) {
  std::string header = test::vlessHeader(test::kAliceId, "127.0.0.1", 9);
  header[18] = command;
  return command == '\x03' ? header.substr(0, 19) : header;
}

Destination loopback(int port) {
  Destination d;
  d.ip = IPAddress{};
  d.ip->bytes = {127, 0, 0, 1};
  d.port = static_cast<std::uint16_t>(port);
  return d;
}

std::string openFrame(std::uint16_t id, int port, std::uint8_t network = muxNetworkTCP, const std::string& data = "") {
  std::vector<std::uint8_t> out;
  appendMuxOpen(out, id, network, loopback(port), std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return text(out);
}

std::string dataFrame(std::uint16_t id, const std::string& data) {
  std::array<std::uint8_t, muxDataHeader> header{};
  writeMuxDataHeader(header, id, data.size());
  return std::string(header.begin(), header.end()) + data;
}

struct Frame {
  MuxFrame header;
  std::string data;
};

// The next frame from the relay; nothing once the connection ends or stays quiet too long.
std::optional<Frame> readFrame(TcpClient& c) {
  std::string head = c.read(2);
  if (head.size() < 2) return std::nullopt;
  std::size_t metadata = static_cast<unsigned char>(head[0]) << 8 | static_cast<unsigned char>(head[1]);
  head += c.read(metadata);
  Frame f;
  auto bytes = [&] { return std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()); };
  Parse p = parseMuxFrameHeader(bytes(), f.header);
  if (p == Parse::incomplete) {
    head += c.read(2);
    p = parseMuxFrameHeader(bytes(), f.header);
  }
  if (p != Parse::complete) return std::nullopt;
  f.data = c.read(f.header.dataLength);
  if (f.data.size() != f.header.dataLength) return std::nullopt;
  return f;
}

// Opens a mux connection for alice and checks the VLESS response.
std::unique_ptr<TcpClient> openMux(int port, const std::string& firstFrames) {
  auto c = std::make_unique<TcpClient>(port, 10);
  EXPECT_TRUE(c->send(request('\x03') + firstFrames));
  EXPECT_EQ(c->read(2), std::string("\0\0", 2));
  return c;
}

class MuxInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = test::startEngine(relayWithoutTls());
    ASSERT_TRUE(relay);
    port = *relay->boundPort("proxy");
  }

  test::EchoServer echo;
  std::unique_ptr<Engine> relay;
  int port = 0;
};

TEST_F(MuxInboundTest, UdpIsRefusedStreamByStreamAndSaidOnceAMinute) {
  testing::internal::CaptureStderr();
  auto c = openMux(port, openFrame(1, echo.port(), muxNetworkTCP, "abc") + openFrame(2, 53, muxNetworkUDP, "query") +
                             openFrame(3, 53, muxNetworkUDP) + dataFrame(1, "def"));
  std::string echoed;
  std::map<std::uint16_t, bool> resets;
  while (echoed.size() < 6 || resets.size() < 2) {
    auto f = readFrame(*c);
    ASSERT_TRUE(f) << "echoed \"" << echoed << "\", " << resets.size() << " resets";
    if (f->header.status == MuxStatus::keep && f->header.id == 1) echoed += f->data;
    if (f->header.status == MuxStatus::end) resets[f->header.id] = f->header.hasError();
  }
  EXPECT_EQ(echoed, "abcdef");
  EXPECT_EQ(resets, (std::map<std::uint16_t, bool>{{2, true}, {3, true}}));

  // A UDP request outside mux is refused too, and said once for both tries.
  for (int i = 0; i < 2; ++i) {
    TcpClient udp(port, 10);
    ASSERT_TRUE(udp.send(request('\x02') + "payload"));
    bool ended = false;
    EXPECT_EQ(udp.readToEnd(&ended), "");
    EXPECT_TRUE(ended);
  }
  ASSERT_TRUE(c->send(dataFrame(1, "ghi")));  // the mux connection still carries its stream
  auto f = readFrame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "ghi");
  c.reset();
  relay->close();
  std::string log = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("user \"alice\" asked for a UDP stream inside a mux connection"), 1u) << log;
  EXPECT_EQ(count("user \"alice\" asked for a UDP request"), 1u) << log;
}

TEST_F(MuxInboundTest, AStreamPastTheLimitIsResetAndTheOthersCarryOn) {
  std::string opens;
  for (std::uint16_t id = 1; id <= muxMaxStreams + 1; ++id) opens += openFrame(id, echo.port());
  auto c = openMux(port, opens + dataFrame(1, "still here"));
  std::optional<Frame> reset, echoed;
  while (!reset || !echoed) {
    auto f = readFrame(*c);
    ASSERT_TRUE(f);
    if (f->header.status == MuxStatus::end) reset = f;
    if (f->header.status == MuxStatus::keep) echoed = f;
  }
  EXPECT_EQ(reset->header.id, muxMaxStreams + 1);
  EXPECT_TRUE(reset->header.hasError());
  EXPECT_EQ(echoed->header.id, 1);
  EXPECT_EQ(echoed->data, "still here");
}

TEST_F(MuxInboundTest, ADestinationThatTakesNothingLosesOnlyItsStream) {
  TcpListener stuck;
  auto c = openMux(port, openFrame(1, stuck.port()) + openFrame(2, echo.port()));
  auto far = stuck.accept(5000, 10);
  ASSERT_TRUE(far);  // it never reads

  std::atomic<bool> resetSeen{false};
  std::thread writer([&] {
    const std::string chunk = dataFrame(1, std::string(60000, 'x'));
    // Bounded: far more than every buffer on the way holds.
    for (int i = 0; i < 2000 && !resetSeen; ++i) {
      if (!c->send(chunk)) break;
    }
  });
  std::optional<Frame> end;
  while (!end) {
    auto f = readFrame(*c);
    if (!f) break;
    if (f->header.status == MuxStatus::end) end = f;
  }
  resetSeen = true;
  writer.join();
  ASSERT_TRUE(end) << "the stuck stream was never reset";
  EXPECT_EQ(end->header.id, 1);
  EXPECT_TRUE(end->header.hasError());

  ASSERT_TRUE(c->send(dataFrame(2, "the other stream")));
  std::optional<Frame> echoed;
  while (!echoed) {
    auto f = readFrame(*c);
    ASSERT_TRUE(f);
    if (f->header.id == 2 && f->header.status == MuxStatus::keep) echoed = f;
  }
  EXPECT_EQ(echoed->data, "the other stream");
}

TEST_F(MuxInboundTest, AnEndFromTheAppHalfClosesItsDestination) {
  TcpListener service;
  auto c = openMux(port, openFrame(5, service.port(), muxNetworkTCP, "request"));
  auto far = service.accept(5000, 10);
  ASSERT_TRUE(far);
  std::vector<std::uint8_t> end;
  appendMuxEnd(end, 5, false);
  ASSERT_TRUE(c->send(text(end)));
  bool ended = false;
  EXPECT_EQ(far->readToEnd(&ended), "request");
  EXPECT_TRUE(ended);
  // The answer still comes back, and then the stream's end.
  ASSERT_TRUE(far->send("answer"));
  far.reset();
  std::string answer;
  std::optional<Frame> f;
  while ((f = readFrame(*c)) && f->header.status == MuxStatus::keep) answer += f->data;
  EXPECT_EQ(answer, "answer");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.status, MuxStatus::end);
  EXPECT_FALSE(f->header.hasError());
}

// A user over its quota is refused stream by stream inside a mux connection it opened in time,
// its open stream is cut at its next bytes, and a new mux connection is refused at its request.
TEST(MuxWithinBounds, AUserOverItsQuotaIsRefusedStreamByStream) {
  test::EchoServer echo;
  const std::string document = test::edit(relayWithoutTls(), std::string(R"("uuid":")") + test::kAliceId + "\"",
                                          std::string(R"("uuid":")") + test::kAliceId + R"(","quota":1000000)");
  ASSERT_FALSE(document.empty());
  testing::internal::CaptureStderr();
  auto relay = test::startEngine(document);
  ASSERT_TRUE(relay);
  const int port = *relay->boundPort("proxy");
  auto c = openMux(port, openFrame(1, echo.port(), muxNetworkTCP, "abc"));
  auto f = readFrame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "abc");

  ASSERT_TRUE(relay->setPeriodBytes("alice", 1000000));
  ASSERT_TRUE(c->send(openFrame(2, echo.port(), muxNetworkTCP, "def") + dataFrame(1, "ghi")));
  std::map<std::uint16_t, bool> resets;
  while (resets.size() < 2) {
    f = readFrame(*c);
    ASSERT_TRUE(f) << resets.size() << " resets";
    EXPECT_NE(f->header.status, MuxStatus::keep) << "data of stream " << f->header.id << " past the quota";
    if (f->header.status == MuxStatus::end) resets[f->header.id] = f->header.hasError();
  }
  EXPECT_EQ(resets, (std::map<std::uint16_t, bool>{{1, true}, {2, true}}));

  TcpClient late(port, 10);
  ASSERT_TRUE(late.send(request('\x03') + openFrame(1, echo.port())));
  bool ended = false;
  EXPECT_EQ(late.readToEnd(&ended), "");
  EXPECT_TRUE(ended);
  for (const UserTraffic& row : relay->traffic()) {
    if (row.name == "alice") {
      EXPECT_EQ(row.refused, 2u);
    }
  }
  c.reset();
  relay->close();
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (auto at = log.find("has used its quota"); at != std::string::npos; at = log.find("has used its quota", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

// A stream routed to a VLESS outbound: the next relay's response header is taken off before
// the stream's first data frame.
TEST(MuxThroughAVlessOutbound, TheNextRelaysHeaderNeverReachesTheApp) {
  test::EchoServer echo;
  auto next = test::startEngine(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0,
                                                    R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct"})"));
  ASSERT_TRUE(next);
  std::string document = test::edit(
      test::connectorDocument(0, *next->boundPort("proxy"), test::kAliceId, test::testCerts().caPem),
      R"({"type":"socks","tag":"socks","listen":"127.0.0.1","listen_port":0})",
      std::string(R"({"type":"vless","tag":"proxy","listen":"127.0.0.1","listen_port":0,"users":[{"name":"alice","uuid":")") +
          test::kAliceId + R"("}],"tls":{"enabled":false}})");
  ASSERT_FALSE(document.empty());
  auto first = test::startEngine(document);
  ASSERT_TRUE(first);
  auto c = openMux(*first->boundPort("proxy"), openFrame(1, echo.port(), muxNetworkTCP, "hello"));
  std::string bulk(300000, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bulk.size(); at += 50000) EXPECT_TRUE(c->send(dataFrame(1, bulk.substr(at, 50000))));
  });
  std::string echoed;
  while (echoed.size() < 5 + bulk.size()) {
    auto f = readFrame(*c);
    if (!f || f->header.id != 1 || f->header.status != MuxStatus::keep) break;
    echoed += f->data;
  }
  writer.join();
  EXPECT_TRUE(echoed == "hello" + bulk) << "got " << echoed.size() << " bytes, starting " << echoed.substr(0, 8);
}

// A mux connection left with nothing moving is dropped at the engine's idle limit, with the
// streams it still holds.
TEST(MuxIdle, AConnectionThatMovesNothingIsDropped) {
  TcpListener service;
  auto relay = test::startEngine(relayWithoutTls(), std::chrono::milliseconds(300));
  ASSERT_TRUE(relay);
  auto c = openMux(*relay->boundPort("proxy"), openFrame(1, service.port()));
  auto far = service.accept(5000, 10);
  ASSERT_TRUE(far);
  bool ended = false;
  c->readToEnd(&ended);
  EXPECT_TRUE(ended);
  far->readToEnd(&ended);
  EXPECT_TRUE(ended);
}

TEST_F(MuxInboundTest, AMalformedFrameEndsTheConnection) {
  TcpListener service;
  auto c = openMux(port, openFrame(1, service.port()));
  auto far = service.accept(5000, 10);
  ASSERT_TRUE(far);
  ASSERT_TRUE(c->send(std::string("\x00\x04\x00\x01\x09\x00", 6)));  // no such status
  bool ended = false;
  c->readToEnd(&ended);
  EXPECT_TRUE(ended);
  far->readToEnd(&ended);
  EXPECT_TRUE(ended);  // and with it, every stream inside
}

// A change of users and rules while a mux connection runs holds only its user to the change: the
// connection runs on while its user keeps its id, each new stream is routed by the rules then in
// force, and a user whose id changed loses the whole connection, counted as one cut.
TEST_F(MuxInboundTest, AChangeInPlaceHoldsTheConnectionsUserAndRoutesNewStreamsByTheNewRules) {
  const std::string base = relayWithoutTls();
  auto c = openMux(port, openFrame(1, echo.port(), muxNetworkTCP, "abc"));
  auto echoed = [&](std::uint16_t id, const std::string& sent) {
    std::string got;
    while (got.size() < sent.size()) {
      auto f = readFrame(*c);
      if (!f || f->header.id != id || f->header.status != MuxStatus::keep) return got;
      got += f->data;
    }
    return got;
  };
  ASSERT_EQ(echoed(1, "abc"), "abc");

  struct Case {
    std::string name;
    std::string next;
    std::uint64_t cut;
    bool newStreamPasses;  // a stream opened after the change to the same echo service
  };
  const std::vector<Case> cases{
      {"a log level", test::edit(base, R"("level":"warn")", R"("level":"debug")"), 0, true},
      {"alice's destination now refused", test::edit(base, R"("ip_cidr":["127.0.0.1/32"])", R"("ip_cidr":["127.0.0.2/32"])"), 0,
       false},
  };
  std::uint16_t next = 2;
  for (const Case& k : cases) {
    const std::optional<Options> options = test::testOptions(k.next);
    ASSERT_TRUE(options) << k.name;
    auto change = relay->prepareChange(*options);
    ASSERT_TRUE(change) << k.name;
    EXPECT_EQ((*change)(), k.cut) << k.name;
    ASSERT_TRUE(c->send(dataFrame(1, "def"))) << k.name;
    EXPECT_EQ(echoed(1, "def"), "def") << k.name;  // the open stream runs on

    const std::uint16_t id = next++;
    ASSERT_TRUE(c->send(openFrame(id, echo.port(), muxNetworkTCP, "ghi"))) << k.name;
    auto f = readFrame(*c);
    ASSERT_TRUE(f) << k.name;
    EXPECT_EQ(f->header.id, id) << k.name;
    if (k.newStreamPasses) {
      EXPECT_EQ(f->header.status, MuxStatus::keep) << k.name;
      EXPECT_EQ(f->data, "ghi") << k.name;
    } else {
      EXPECT_EQ(f->header.status, MuxStatus::end) << k.name;
      EXPECT_TRUE(f->header.hasError()) << k.name;
    }
  }

  const std::optional<Options> moved = test::testOptions(test::edit(base, test::kAliceId, "11111111-2222-4333-8444-555555555555"));
  ASSERT_TRUE(moved);
  auto change = relay->prepareChange(*moved);
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)(), 1u);
  bool ended = false;
  c->readToEnd(&ended);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tavrin::proxy
