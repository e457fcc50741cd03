// A party that holds connections open without ever finishing a request header (trickling one, or
// stalled in the TLS handshake) cannot keep others out: one source holds at most its share of the
// places, and when every place is taken a newcomer from elsewhere takes the place of the one that
// has waited longest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine_plan/open_store.hpp"
#include "frontend/frontend.hpp"
#include "manager/manager_fixture.hpp"
#include "support/flood.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps `each` connections from each of `sources` loopback addresses (127.0.0.2 and on) open to a
// port, each sending `opening` and then, with `trickle`, one more header byte every half second,
// never ending its header; whatever the server closes is opened again at once. Ends when
// destroyed, or by itself after 60 s.
class Crowd {
 public:
  Crowd(int port, int sources, int each, std::string opening, bool trickle)
      : port_(port), opening_(std::move(opening)), trickle_(trickle) {
    for (int s = 0; s < sources; ++s) {
      for (int i = 0; i < each; ++i) members_.push_back(Member{"127.0.0." + std::to_string(2 + s), nullptr});
    }
    refill();
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  int opened() const { return opened_.load(); }

 private:
  struct Member {
    std::string source;
    std::unique_ptr<test::TcpClient> client;
  };

  // True while the server keeps the connection: whatever it sent (a TLS server's first flight) is
  // read and dropped.
  static bool open(const test::TcpClient& client) {
    char scratch[16384];
    for (;;) {
      const ssize_t n = ::recv(client.fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void refill() {
    for (Member& m : members_) {
      if (m.client && m.client->connected() && open(*m.client)) continue;
      m.client = std::make_unique<test::TcpClient>(test::TcpClient::From{m.source}, port_, 1);
      if (m.client->connected() && m.client->send(opening_)) ++opened_;
    }
  }

  void run() {
    const auto end = Clock::now() + 60s;
    auto nextByte = Clock::now() + 500ms;
    while (!stop_.load() && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      refill();
      if (trickle_ && Clock::now() >= nextByte) {
        for (Member& m : members_) (void)m.client->send("X");
        nextByte += 500ms;
      }
    }
  }

  const int port_;
  const std::string opening_;
  const bool trickle_;
  std::vector<Member> members_;
  std::atomic<int> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How many of `count` fresh signed-in status requests, made one after another while the crowd
// refills, are answered 200.
int answeredAmid(test::ManagerSide& side, const test::SignedIn& session, int port, int count) {
  test::Call call = side.get("/api/status", &session);
  call.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(side.port()));
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(25ms);  // room for the crowd to take back what it lost
    if (test::fetch(port, call, side.tls()).status == 200) ++answered;
  }
  return answered;
}

enum class Door { plain, https, entry };

TEST(ManagerDoor, ACrowdThatNeverFinishesAHeaderLeavesRoomForOthers) {
  struct Case {
    const char* what;
    Door door;
    int sources;
    int each;
  };
  const Case cases[] = {
      {"headers trickled from one address", Door::plain, 1, 40},
      {"headers trickled from eight addresses, 64 in all", Door::plain, 8, 8},
      {"TLS handshakes stalled after the hello, one address", Door::https, 1, 40},
      {"manager handshakes stalled behind the public entry, one address", Door::entry, 1, 100},
  };
  constexpr int kRequests = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    std::unique_ptr<Store> store = NewStore(temp / "state", "relay").value();
    test::ManagerSetup setup{.dir = store->dir().path};
    if (c.door != Door::plain) setup.management = test::httpsManagement(*store);
    test::ManagerSide side(setup);
    const test::SignedIn session = side.signIn();

    int port = side.port();
    std::shared_ptr<Frontend> entry;
    if (c.door == Door::entry) {
      auto listener = side.server().serveFrontend("127.0.0.1:443").value();
      entry = NewFrontend(side.io().get_executor(), "127.0.0.1:0", listener, [] { return ProxyTarget{}; })
                  .value();
      boost::asio::co_spawn(side.io(), [entry]() -> boost::asio::awaitable<void> { (void)co_await entry->Serve(); },
                            boost::asio::detached);
      port = entry->localEndpoint().port();
    }
    const std::string opening = c.door == Door::plain
                                    ? "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(side.port()) +
                                          "\r\n"
                                    : test::clientHelloFor("manager.example");
    {
      Crowd crowd(port, c.sources, c.each, opening, c.door == Door::plain);
      std::this_thread::sleep_for(300ms);  // the crowd is in before the first request
      const int answered = answeredAmid(side, session, port, kRequests);
      EXPECT_GE(answered * 100, kRequests * 95) << answered << " of " << kRequests;
      EXPECT_GE(crowd.opened(), c.sources * c.each);
    }
    if (entry) entry->Close();
  }
}

// The 17th connection from one source is closed at once, no byte answered, while the listener
// still serves another source.
TEST(ManagerDoor, OneSourceHoldsAtMostSixteenPlaces) {
  test::ManagerSide side;
  std::vector<std::unique_ptr<test::TcpClient>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<test::TcpClient>(test::TcpClient::From{"127.0.0.2"}, side.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(side.port()) + "\r\n\r\n";
  auto seventeenth = std::make_unique<test::TcpClient>(test::TcpClient::From{"127.0.0.2"}, side.port(), 2);
  ASSERT_TRUE(seventeenth->connected());
  (void)seventeenth->send(request);
  bool ended = false;
  EXPECT_EQ(seventeenth->readToEnd(&ended), "");
  EXPECT_TRUE(ended);
  // The sixteen that are in are served, and so is another source.
  ASSERT_TRUE(held.back()->send(request));
  EXPECT_EQ(held.back()->read(12), "HTTP/1.1 200");
  test::TcpClient other(side.port());
  ASSERT_TRUE(other.send(request));
  EXPECT_EQ(other.read(12), "HTTP/1.1 200");
}

}  // namespace
}  // namespace tavrin
