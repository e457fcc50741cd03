/*
 * Checks when nextAttempt schedules a renewal, using a table of states and fixed times so that
 * nothing has to wait. The certificate's lifetime sets the due time, and the failure count and the
 * server's pause can move the attempt later. Each row is also checked against the current time.
 */
#include "acme/renewal.hpp"

#include <gtest/gtest.h>

namespace tavrin::acme {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(AcmeRenewal, RenewsAtTwoThirdsAndBacksOffOnFailure) {
  const Clock::time_point issued = Clock::from_time_t(1'800'000'000);
  const Clock::time_point expires = issued + days(90);
  const Clock::time_point due = issued + days(60);
  // The delay after n failures is 2^(n-1) minutes: 32 for six and 1024 for eleven. Twelve would
  // give 2048, above the 1440 of a day, so it stays at 24 hours. A longer server pause replaces
  // the delay, up to a week.
  struct Case {
    const char* what;
    RenewalState state;
    Clock::time_point now;
    Clock::time_point expected;
  } cases[] = {
      {"fresh certificate", {issued, expires, 0, {}}, issued + hours(1), due},
      {"due already", {issued, expires, 0, {}}, due + hours(5), due + hours(5)},
      {"no certificate yet", {Clock::time_point{}, Clock::time_point{}, 0, {}}, issued, issued},
      {"first failure", {issued, expires, 1, {}}, due, due + minutes(1)},
      {"second failure", {issued, expires, 2, {}}, due, due + minutes(2)},
      {"sixth failure", {issued, expires, 6, {}}, due, due + minutes(32)},
      {"eleventh failure", {issued, expires, 11, {}}, due, due + minutes(1024)},
      {"twelfth failure reaches the day", {issued, expires, 12, {}}, due, due + hours(24)},
      {"many failures stay at a day", {issued, expires, 40, {}}, due, due + hours(24)},
      {"no certificate, first failure", {Clock::time_point{}, Clock::time_point{}, 1, {}}, issued, issued + minutes(1)},
      {"a longer rate-limit pause is waited out", {issued, expires, 1, hours(3)}, due, due + hours(3)},
      {"a shorter server pause changes nothing", {issued, expires, 4, seconds(5)}, due, due + minutes(8)},
      {"an absurd server pause is held to a week", {issued, expires, 1, days(400)}, due, due + days(7)},
      {"a failure before the renewal is due waits for it", {issued, expires, 1, {}}, issued + days(1), due},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextAttempt(c.state, c.now), c.expected) << c.what;
    // An overdue renewal gives the current time, not the past due time.
    EXPECT_GE(nextAttempt(c.state, c.now), c.now) << c.what;
  }
}

}  // namespace
}  // namespace tavrin::acme
