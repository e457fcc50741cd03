// When the engine gives its free memory back: once per crowd of connections, when it has gone.
#include <gtest/gtest.h>

#include <vector>

#include "engines/forward/detail/crowd.hpp"

namespace tavrin::forward::test {
namespace {

using detail::Crowd;

TEST(Crowd, MemoryGoesBackOnceACrowdHasGone) {
  const struct {
    const char* what;
    std::size_t peak;  // connections at once
    std::size_t left;  // still open after the others went
    int gone;          // times the memory was given back
  } cases[] = {
      {"never a crowd", 63, 0, 0},
      {"a crowd, all gone", 64, 0, 1},
      {"a crowd, a sixteenth left", 64, 4, 1},
      {"a crowd, more than a sixteenth left", 64, 5, 0},
      {"a crowd twice the size, all gone", 128, 0, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    int gone = 0;
    Crowd crowd(64, [&] { ++gone; });
    std::vector<Crowd::Place> places;
    for (std::size_t i = 0; i < k.peak; ++i) places.push_back(crowd.enter());
    places.resize(k.left);
    EXPECT_EQ(gone, k.gone);
  }
}

TEST(Crowd, EachCrowdGivesItsMemoryBack) {
  int gone = 0;
  Crowd crowd(64, [&] { ++gone; });
  std::vector<Crowd::Place> places;
  for (int round = 1; round <= 3; ++round) {
    for (std::size_t i = 0; i < 64; ++i) places.push_back(crowd.enter());
    places.clear();
    EXPECT_EQ(gone, round);
    // The few that come and go between crowds give nothing back.
    for (int i = 0; i < 10; ++i) places.push_back(crowd.enter());
    places.clear();
    EXPECT_EQ(gone, round);
  }
}

}  // namespace
}  // namespace tavrin::forward::test
