// Refusals are said once per user and kind a period: a repeat within it stays quiet, another user
// or another kind is said at once, and the period's end lets the next one through.
#include <gtest/gtest.h>

#include "engines/proxy/inbound/refusal_notes.hpp"

namespace tavrin::proxy {
namespace {

TEST(RefusalNotesTest, OneLinePerUserAndKindAPeriod) {
  using namespace std::chrono_literals;
  RefusalNotes notes(60s);
  const auto t0 = RefusalNotes::Clock::time_point{} + 1000s;
  struct Step {
    const char* user;
    const char* kind;
    RefusalNotes::Clock::duration at;
    bool due;
  };
  const Step steps[] = {
      {"alice", "a UDP request", 0s, true},
      {"alice", "a UDP request", 1s, false},
      {"bob", "a UDP request", 2s, true},
      {"alice", "a UDP stream", 3s, true},
      {"alice", "a UDP request", 59s, false},
      {"alice", "a UDP request", 60s, true},
      {"alice", "a UDP request", 61s, false},
      {"alice", "a UDP request", 125s, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(notes.due(s.user, s.kind, t0 + s.at), s.due) << s.user << ", " << s.kind << " at +" << (s.at / 1s) << " s";
  }
}

// Notes are bounded: once `mostKept` are within their period a new address stays quiet, and a
// note whose period is over makes room for one.
TEST(RefusalNotesTest, HoldsAtMostSoManyNotes) {
  using namespace std::chrono_literals;
  RefusalNotes notes(60s, 2);
  const auto t0 = RefusalNotes::Clock::time_point{} + 1000s;
  struct Step {
    const char* address;
    RefusalNotes::Clock::duration at;
    bool due;
  };
  const Step steps[] = {
      {"192.0.2.1", 0s, true},
      {"192.0.2.2", 10s, true},
      {"192.0.2.3", 20s, false},  // two notes within their period: no room
      {"192.0.2.1", 30s, false},  // a kept note still counts its period
      {"192.0.2.3", 60s, true},   // 192.0.2.1's period is over: its room is taken
      {"192.0.2.1", 61s, false},  // 192.0.2.2 and .3 are within theirs
      {"192.0.2.2", 70s, true},   // its own period is over
  };
  for (const Step& s : steps) {
    EXPECT_EQ(notes.due(s.address, "unknown user", t0 + s.at), s.due) << s.address << " at +" << (s.at / 1s) << " s";
  }
}

}  // namespace
}  // namespace tavrin::proxy
