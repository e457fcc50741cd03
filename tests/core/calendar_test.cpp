/*
 * Checks the reading of date-times and the start of monthly periods against tables of instants.
 * parseDateTime turns text with an offset into seconds since 1970, or into nothing when the text
 * is malformed. monthlyPeriodStart takes such seconds and a reset day, and the second test builds
 * both its input and its expected result with parseDateTime, so it relies on what the first test
 * establishes.
 */
#include "core/calendar.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavrin {
namespace {

TEST(Calendar, ReadsDateTimesWithTheirOffset) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  // The offset is subtracted: 19:30 at -04:30 is 24:00 UTC, the midnight that begins 1 February. A
  // fraction is dropped, not rounded, so .999 leaves the seconds unchanged.
  const Case cases[] = {
      {"2027-02-01T00:00:00Z", 1801440000},
      {"2027-02-01t00:00:00z", 1801440000},
      {"2027-02-01T08:00:00+08:00", 1801440000},
      {"2027-01-31T19:30:00-04:30", 1801440000},
      {"2027-02-01T00:00:00.999Z", 1801440000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"9999-12-31T23:59:59Z", 253402300799},
      // A date without a time, a time without an offset, a day that is not in its month.
      {"2027-02-01", std::nullopt},
      {"2027-02-01T00:00:00", std::nullopt},
      {"2027-02-01 00:00:00Z", std::nullopt},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-02-01T24:00:00Z", std::nullopt},
      {"2027-02-01T00:60:00Z", std::nullopt},
      {"2027-02-01T23:59:60Z", std::nullopt},
      {"2027-02-01T00:00:00+24:00", std::nullopt},
      {"2027-02-01T00:00:00+0800", std::nullopt},
      {"2027-02-01T00:00:00.Z", std::nullopt},
      {"2027-02-01T00:00:00Z ", std::nullopt},
      {"27-02-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDateTime(c.text), c.seconds) << c.text;
}

TEST(Calendar, PeriodStartsOnTheResetDayOrTheMonthsLastDay) {
  // Dereferences without a check, so the texts in the table below must all be valid.
  auto at = [](std::string_view text) { return *parseDateTime(text); };
  struct Case {
    std::string_view now;
    int resetDay;
    std::string_view start;
  };
  // A period includes its first second: with day 15, 14 March 23:59:59 still belongs to 15
  // February, and midnight one second later starts a new period. January reaches back into
  // December of the year before.
  const Case cases[] = {
      {"2027-03-15T10:00:00Z", 1, "2027-03-01T00:00:00Z"},
      {"2027-03-01T00:00:00Z", 1, "2027-03-01T00:00:00Z"},
      {"2027-02-28T23:59:59Z", 1, "2027-02-01T00:00:00Z"},
      {"2027-01-01T00:00:00Z", 15, "2026-12-15T00:00:00Z"},
      {"2027-03-14T23:59:59Z", 15, "2027-02-15T00:00:00Z"},
      {"2027-03-15T00:00:00Z", 15, "2027-03-15T00:00:00Z"},
      // Day 31 in a short month is its last day, and the next month starts on the 31st again.
      {"2027-02-28T00:00:00Z", 31, "2027-02-28T00:00:00Z"},
      {"2027-03-30T12:00:00Z", 31, "2027-02-28T00:00:00Z"},
      {"2027-03-31T00:00:00Z", 31, "2027-03-31T00:00:00Z"},
      {"2028-02-29T00:00:00Z", 30, "2028-02-29T00:00:00Z"},
      {"2028-02-28T23:00:00Z", 30, "2028-01-30T00:00:00Z"},
      {"2027-05-01T00:00:00Z", 31, "2027-04-30T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monthlyPeriodStart(at(c.now), c.resetDay), at(c.start)) << c.now << " day " << c.resetDay;
  }
}

}  // namespace
}  // namespace tavrin
