// The accept-retry policy every accept loop follows: how long it pauses after each failure in a
// run, when it starts over, and which failure of a run is the one it reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "net/accept_retry.hpp"

namespace tavrin::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AcceptRetry, PausesDoubleUpToASecondAndStartOverAfterAnAccept) {
  AcceptRetry retry;
  const Clock::time_point t0;
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(retry.failed(t0 + i * 10ms).pause);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms,
                                                            1000ms}));
  retry.accepted();
  EXPECT_EQ(retry.failed(t0 + 100ms).pause, 10ms);
}

TEST(AcceptRetry, OnlyTheFirstFailureOfARunIsReported) {
  AcceptRetry retry;
  const Clock::time_point t0;
  EXPECT_TRUE(retry.failed(t0).firstOfRun);
  EXPECT_FALSE(retry.failed(t0 + 1s).firstOfRun);
  // An accept between failures does not end the run; a quiet spell does.
  retry.accepted();
  EXPECT_FALSE(retry.failed(t0 + 2s).firstOfRun);
  EXPECT_TRUE(retry.failed(t0 + 2s + Episode::kQuietSpell).firstOfRun);
}

TEST(AcceptRetry, LoopsSharingARunReportItOnce) {
  Episode shared;
  AcceptRetry first(&shared);
  AcceptRetry second(&shared);
  const Clock::time_point t0;
  EXPECT_TRUE(first.failed(t0).firstOfRun);
  EXPECT_FALSE(second.failed(t0 + 1ms).firstOfRun);
  // Each loop keeps its own pauses.
  EXPECT_EQ(second.failed(t0 + 2ms).pause, 20ms);
  EXPECT_EQ(first.failed(t0 + 2ms).pause, 20ms);
}

TEST(AcceptFailurePasses, TellsPassingFailuresFromAListenerGone) {
  struct Case {
    int code;
    bool passes;
  } cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true}, {ECONNABORTED, true},
      {EINVAL, false}, {EBADF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptFailurePasses(error_code(c.code, boost::system::system_category())), c.passes) << c.code;
  }
  EXPECT_FALSE(acceptFailurePasses(asio::error::eof));  // not a system error
}

}  // namespace
}  // namespace tavrin::net
