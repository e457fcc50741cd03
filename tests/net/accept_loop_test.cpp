// The accept loop every listener runs: what ends it and how it says so, where it hands each
// connection, and how it rides out a process out of descriptors (on loopback only).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/accept_loop.hpp"

namespace tavrin::net {
namespace {

using namespace std::chrono_literals;

struct Said {
  error_code ec;
  bool retrying;
};

// A listener on 127.0.0.1 and the loop's result, run on one io_context to its end (5 s at most).
struct LoopRun {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<Said> said;
  std::optional<error_code> ended;

  // `during` runs once the loop waits for its first connection.
  void run(AcceptLoop loop, const std::function<void()>& during = {}) {
    loop.say = [this](const error_code& ec, bool retrying) { said.push_back({ec, retrying}); };
    asio::co_spawn(io, runAcceptLoop(acceptor, std::move(loop)), [this](std::exception_ptr, error_code ec) { ended = ec; });
    if (during) asio::post(io, during);
    io.run_for(5s);
  }

  void connectClient(tcp::socket& client) { client.connect(acceptor.local_endpoint()); }
};

TEST(AcceptLoop, EndsOnCloseSilentlyAndOnAFailureForGoodAloud) {
  struct Case {
    const char* name;
    void (*stop)(tcp::acceptor&);
    error_code ended;
    bool said;
  } cases[] = {
      {"closed by its owner", [](tcp::acceptor& a) { a.close(); }, asio::error::operation_aborted, false},
      // A shut-down listening socket fails every accept with EINVAL: no pause helps.
      {"shut down under it", [](tcp::acceptor& a) { ::shutdown(a.native_handle(), SHUT_RDWR); },
       error_code(EINVAL, boost::system::system_category()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    AcceptLoop loop;
    loop.take = [](Accepted) { return true; };
    run.run(std::move(loop), [&] { c.stop(run.acceptor); });
    ASSERT_TRUE(run.ended.has_value());
    EXPECT_EQ(*run.ended, c.ended);
    ASSERT_EQ(run.said.size(), c.said ? 1u : 0u);
    if (c.said) {
      EXPECT_EQ(run.said[0].ec, c.ended);
      EXPECT_FALSE(run.said[0].retrying);
    }
  }
}

TEST(AcceptLoop, HandsEachConnectionOnItsPlaceWithItsSourceUntilTheOwnerRefuses) {
  LoopRun run;
  asio::strand<asio::any_io_executor> place = asio::make_strand(run.io.get_executor());
  tcp::socket first(run.io), second(run.io);
  run.connectClient(first);
  run.connectClient(second);
  std::vector<Accepted> taken;
  AcceptLoop loop;
  loop.placeNext = [&] { return place; };
  loop.take = [&](Accepted accepted) {
    taken.push_back(std::move(accepted));
    return taken.size() < 2;
  };
  run.run(std::move(loop));
  ASSERT_TRUE(run.ended.has_value());
  EXPECT_FALSE(*run.ended);  // the owner's refusal is no failure
  EXPECT_TRUE(run.said.empty());
  ASSERT_EQ(taken.size(), 2u);
  for (Accepted& a : taken) {
    EXPECT_TRUE(a.socket.is_open());
    EXPECT_TRUE(a.socket.get_executor() == asio::any_io_executor(place));
    EXPECT_EQ(a.source, "127.0.0.1");
    EXPECT_EQ(a.peer.address(), asio::ip::address_v4::loopback());
  }
  EXPECT_EQ(taken[0].peer.port(), first.local_endpoint().port());
  EXPECT_TRUE(run.acceptor.is_open());
}

// Lowers the soft descriptor limit for the test's life.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(AcceptLoop, OutOfDescriptorsItPausesSaysSoOnceAndTakesTheConnectionOnceThereIsRoom) {
  LoopRun run;
  tcp::socket first(run.io), second(run.io);
  run.connectClient(first);
  run.connectClient(second);  // waits in the backlog while the process has no descriptor for it
  std::optional<DescriptorLimit> limit;
  std::vector<int> fillers;
  // Every descriptor is taken once the first connection is (the sanitizers' own checks of the
  // accept path then have theirs already), and freed as the loop asks where its fourth accept
  // goes: the two before it failed, and that one has room.
  int asks = 0;
  std::vector<Accepted> taken;
  AcceptLoop loop;
  loop.placeNext = [&] {
    if (++asks == 4) {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
    }
    return run.acceptor.get_executor();
  };
  loop.take = [&](Accepted accepted) {
    taken.push_back(std::move(accepted));
    if (taken.size() > 1) return false;
    const int probe = ::dup(0);
    ::close(probe);
    limit.emplace(static_cast<rlim_t>(probe) + 16);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    return true;
  };
  run.run(std::move(loop));
  ASSERT_TRUE(run.ended.has_value());
  EXPECT_FALSE(*run.ended);
  EXPECT_EQ(asks, 4);
  ASSERT_EQ(run.said.size(), 1u);  // said once while it lasted
  EXPECT_EQ(run.said[0].ec, error_code(EMFILE, boost::system::system_category()));
  EXPECT_TRUE(run.said[0].retrying);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].peer.port(), second.local_endpoint().port());
}

}  // namespace
}  // namespace tavrin::net
