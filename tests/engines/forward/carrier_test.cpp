// One carrier against a peer that floods it with frames, on one reactor run by the test itself:
// the reader gives the reactor back between runs of frames, and a peer that sends frames needing
// an answer and never reads the answers is dropped at a bound instead of growing our memory.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "engines/forward/detail/carrier.hpp"
#include "engines/forward/wire/streams.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;
using detail::Carrier;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Two connected ends on 127.0.0.1: `ours` on `io` for the carrier, `peer` for a blocking thread.
// With `smallBuffers`, both ends buffer little, so what the peer does not read backs up at once.
struct Connected {
  tcp::socket ours;
  tcp::socket peer;
};

Connected connectPair(asio::io_context& io, asio::io_context& peerIo, bool smallBuffers) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(peerIo);
  peer.open(tcp::v4());
  if (smallBuffers) peer.set_option(asio::socket_base::receive_buffer_size(4096));
  peer.connect(acceptor.local_endpoint());
  tcp::socket ours = acceptor.accept();
  if (smallBuffers) ours.set_option(asio::socket_base::send_buffer_size(4096));
  return {std::move(ours), std::move(peer)};
}

// `count` Opens of streams 1, 2, ... for the proxy "a": ten bytes each.
std::vector<std::uint8_t> opens(std::uint32_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t id = 1; id <= count; ++id) {
    auto frame = wire::encodeOpen(id, "a");
    bytes.insert(bytes.end(), frame.span().begin(), frame.span().end());
  }
  return bytes;
}

// Sends all of `bytes`, or until the connection fails.
void sendAll(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// A client-side carrier on `io` that refuses every stream it is opened (each refusal is a Reset
// to the peer), counting the Opens; run() until it ends or `limit` passes, its reason then.
struct RefusingCarrier {
  RefusingCarrier(asio::io_context& io, tcp::socket socket) {
    carrier = std::make_shared<Carrier>(std::make_shared<engines::TlsStream>(std::move(socket)), tasks,
                                        Carrier::Limits{300s, 1024},
                                        [this](const std::shared_ptr<Carrier>& c, std::uint32_t id, const std::string&) {
                                          ++opened;
                                          c->refuse(id);
                                        });
    asio::co_spawn(io, carrier->run(), [this](std::exception_ptr, std::string why) { ended = why; });
  }
  engines::TaskGroup tasks;
  std::atomic<std::uint32_t> opened{0};
  std::shared_ptr<Carrier> carrier;
  std::optional<std::string> ended;
};

TEST(CarrierFlood, TheReaderGivesTheReactorBackBetweenRunsOfFrames) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [ours, peer] = connectPair(io, peerIo, false);
  RefusingCarrier c(io, std::move(ours));
  tcp::socket& far = peer;

  constexpr std::uint32_t kOpens = 20000;
  std::thread reader([&far] {  // takes the Resets, so that only the reader is under test
    std::array<char, 65536> buffer;
    while (::recv(far.native_handle(), buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  const auto flood = opens(kOpens);
  std::thread writer([&] { sendAll(far, flood); });

  // A handler that comes back to the reactor's queue each time it runs: the most Opens handled
  // between two of its turns is how long the reader held the reactor.
  std::uint32_t most = 0;
  std::uint32_t seen = 0;
  std::function<void()> tick = [&] {
    const std::uint32_t now = c.opened;
    most = std::max(most, now - seen);
    seen = now;
    if (now < kOpens && !c.ended) asio::post(io, tick);
  };
  asio::post(io, tick);
  asio::steady_timer guard(io, 60s);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) c.carrier->close();
  });
  while (c.opened < kOpens && !c.ended && io.run_one()) {
  }
  most = std::max(most, c.opened - seen);  // the run that handled the last Open
  writer.join();
  EXPECT_EQ(c.opened, kOpens) << c.ended.value_or("");
  EXPECT_FALSE(c.ended) << *c.ended;
  // The carrier's turn is 64 frames; far fewer than the flood, whatever the machine's speed.
  EXPECT_LE(most, 1000u);

  guard.cancel();
  ::shutdown(peer.native_handle(), SHUT_RDWR);
  io.run_for(10s);  // the carrier sees the end and finishes
  reader.join();
  EXPECT_TRUE(c.ended);
}

TEST(CarrierFlood, APeerThatNeverReadsItsAnswersIsDroppedAtABound) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [ours, peer] = connectPair(io, peerIo, true);
  RefusingCarrier c(io, std::move(ours));
  tcp::socket& far = peer;

  // 300,000 refusals are 2.1 MB of Resets, far past the bound and what both ends can buffer.
  const auto flood = opens(300000);
  std::thread writer([&] { sendAll(far, flood); });
  asio::steady_timer guard(io, 30s);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) c.carrier->close();
  });
  while (!c.ended && io.run_one()) {
  }
  ASSERT_TRUE(c.ended);
  EXPECT_NE(c.ended->find("does not read"), std::string::npos) << *c.ended;
  EXPECT_LT(c.opened, 300000u);
  guard.cancel();
  ::shutdown(peer.native_handle(), SHUT_RDWR);  // a writer still blocked ends now
  writer.join();
}

// A server-side carrier with only three stream ids to give: it says it is spent as soon as the
// ids left could all go to opens already on their way, still takes those, refuses past its last
// id (an id never wraps to 0), and closes by itself once its streams have ended.
TEST(CarrierIds, ACarrierOutOfIdsTakesNoMoreAndClosesOnceItsStreamsEnd) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [ours, peer] = connectPair(io, peerIo, false);
  engines::TaskGroup tasks;
  auto carrier = std::make_shared<Carrier>(std::make_shared<engines::TlsStream>(std::move(ours)), tasks,
                                           Carrier::Limits{300s, 100, 3});
  std::optional<std::string> ended;
  asio::co_spawn(io, carrier->run(), [&](std::exception_ptr, std::string why) { ended = why; });

  std::vector<Connected> users;
  auto openUser = [&] {
    users.push_back(connectPair(io, peerIo, false));
    return carrier->open("a", std::move(users.back().ours), nullptr);
  };
  EXPECT_FALSE(carrier->spent());
  EXPECT_TRUE(openUser());
  EXPECT_TRUE(carrier->spent()) << "two ids left, and up to 100 opens could be on their way";
  EXPECT_TRUE(openUser());
  EXPECT_TRUE(openUser());
  EXPECT_FALSE(openUser()) << "past the last id";

  // The peer sees ids 1, 2 and 3, then resets them all.
  const std::size_t openSize = wire::encodeOpen(1, "a").size;
  while (peer.available() < 3 * openSize && io.run_one_for(10s)) {
  }
  std::vector<std::uint8_t> got(3 * openSize);
  asio::read(peer, asio::buffer(got));
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto frame = wire::encodeOpen(id, "a");
    EXPECT_TRUE(std::equal(frame.span().begin(), frame.span().end(), got.begin() + (id - 1) * openSize)) << id;
    auto reset = wire::encodeReset(id);
    asio::write(peer, asio::buffer(reset.span().data(), reset.size));
  }
  asio::steady_timer guard(io, 30s);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) carrier->close();
  });
  while (!ended && io.run_one()) {
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "its stream ids are spent");
  guard.cancel();
  io.run_for(1s);  // the streams' tasks finish
}

// Sockets that buffer little in the kernel, so that what a reader does not take stays in the
// carrier's windows, where the budget bounds it.
void bufferLittle(tcp::socket& socket) {
  socket.set_option(asio::socket_base::receive_buffer_size(32768));
  socket.set_option(asio::socket_base::send_buffer_size(32768));
}

// Two carriers of one session joined over loopback, the server's with `budget`, each stream a
// user end and a service end the test drives without blocking. Services send without pause;
// users read until their windows have had the chance to grow, then stop: what the services got
// into the path and the users never took is what slow readers pin, and it stays within the budget
// (and a little kernel buffering per stream) however many streams there are. With a window of
// 1 MiB per stream and no budget, the same readers pinned 1 MiB each.
TEST(CarrierBudget, SlowReadersPinNoMoreThanTheSessionsBudget) {
  constexpr std::size_t kStreams = 16;
  constexpr std::size_t kBudget = 4 << 20;
  constexpr std::size_t kReadFirst = 1 << 20;  // enough for each window to double up to 1 MiB
  constexpr std::size_t kKernelSlack = 256 * 1024;  // per stream: its four sockets' buffers (doubled by the kernel)
  asio::io_context io;
  auto [serverEnd, clientEnd] = connectPair(io, io, false);
  engines::TaskGroup tasks;
  engines::TrafficCell traffic;
  auto serverBudget = std::make_shared<wire::StreamBudget>(kBudget);
  auto clientBudget = std::make_shared<wire::StreamBudget>(kBudget);
  std::vector<tcp::socket> services;  // the far ends of the client's local connections, by stream id - 1
  auto server = std::make_shared<Carrier>(std::make_shared<engines::TlsStream>(std::move(serverEnd)), tasks,
                                          Carrier::Limits{300s, 1024, UINT32_MAX, serverBudget});
  auto client = std::make_shared<Carrier>(
      std::make_shared<engines::TlsStream>(std::move(clientEnd)), tasks, Carrier::Limits{300s, 1024, UINT32_MAX, clientBudget},
      [&](const std::shared_ptr<Carrier>& c, std::uint32_t id, const std::string&) {
        auto pair = connectPair(io, io, false);
        bufferLittle(pair.ours);
        bufferLittle(pair.peer);
        pair.peer.non_blocking(true);
        ASSERT_EQ(services.size() + 1, id);
        services.push_back(std::move(pair.peer));
        c->attach(id, std::move(pair.ours), nullptr, traffic);
      });
  int ended = 0;
  asio::co_spawn(io, server->run(), [&](std::exception_ptr, std::string) { ++ended; });
  asio::co_spawn(io, client->run(), [&](std::exception_ptr, std::string) { ++ended; });

  std::vector<tcp::socket> users;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto pair = connectPair(io, io, false);
    bufferLittle(pair.ours);
    bufferLittle(pair.peer);
    pair.peer.non_blocking(true);
    ASSERT_TRUE(server->open("a", std::move(pair.ours), nullptr)) << i;
    users.push_back(std::move(pair.peer));
  }
  while (services.size() < kStreams && io.run_one_for(10s)) {
  }
  ASSERT_EQ(services.size(), kStreams);

  std::vector<std::size_t> written(kStreams), read(kStreams);
  const std::vector<char> chunk(16384, 'x');
  std::array<char, 16384> sink{};
  // Moves bytes in every stream until nothing moves for a while (or the time is up); users read
  // while `reading` says so. True when anything moved.
  auto exchange = [&](auto reading, std::chrono::milliseconds quiet) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    auto lastMove = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastMove < quiet && std::chrono::steady_clock::now() < giveUp) {
      bool moved = io.poll() > 0;
      for (std::size_t i = 0; i < kStreams; ++i) {
        const ssize_t w = ::send(services[i].native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) written[i] += static_cast<std::size_t>(w), moved = true;
        if (!reading(i)) continue;
        const ssize_t r = ::recv(users[i].native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
        if (r > 0) read[i] += static_cast<std::size_t>(r), moved = true;
      }
      if (moved) {
        lastMove = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  };
  exchange([&](std::size_t i) { return read[i] < kReadFirst; }, 2s);
  for (std::size_t i = 0; i < kStreams; ++i) ASSERT_GE(read[i], kReadFirst) << "stream " << i + 1 << " moved too little";
  exchange([](std::size_t) { return false; }, 1s);

  std::size_t pinned = 0;
  for (std::size_t i = 0; i < kStreams; ++i) pinned += written[i] - read[i];
  EXPECT_LE(pinned, kBudget + kStreams * kKernelSlack);
  EXPECT_LE(serverBudget->used(), kBudget);
  EXPECT_GT(serverBudget->used(), kStreams * wire::kStreamStartWindow) << "the windows grew while users read";

  // Every stream's room goes back to the budget once it has gone.
  server->close();
  client->close();
  while (ended < 2 && io.run_one_for(10s)) {
  }
  io.run_for(1s);  // the streams' tasks finish
  EXPECT_EQ(serverBudget->used(), 0u);
  EXPECT_EQ(clientBudget->used(), 0u);
}

}  // namespace
}  // namespace tavrin::forward::test
