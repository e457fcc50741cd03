// Names compared without regard to case: every script's simple folding, not only ASCII.
#include <gtest/gtest.h>

#include "core/case_fold.hpp"

namespace tavrin::utf8 {
namespace {

TEST(CaseFold, SimpleFoldOfCodePoints) {
  struct Case {
    std::uint32_t codePoint, folded;
  } cases[] = {
      {'A', 'a'},        {'z', 'z'},        {'-', '-'},
      {0x00C9, 0x00E9},  // É
      {0x0100, 0x0101},  {0x0101, 0x0101},  // alternating upper and lower in Latin Extended-A
      {0x03A3, 0x03C3},  {0x03C2, 0x03C3},  // Σ and the final ς
      {0x0416, 0x0436},  // Ж
      {0x212A, 'k'},     // the Kelvin sign
      {0x1E9E, 0x00DF},  // capital sharp s folds simply to ß, not to "ss"
      {0x0130, 0x0130},  // İ has only a full folding
      {0xFF21, 0xFF41},  // fullwidth A
      {0x10400, 0x10428},  // Deseret
      {0x1E921, 0x1E943},  // the last range, Adlam
      {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(simpleFold(c.codePoint), c.folded) << std::hex << c.codePoint;
}

TEST(CaseFold, EqualFoldOfNames) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"relay.example.com", "RELAY.Example.COM", true},
      {"bücher.test", "BÜCHER.TEST", true},
      {"σοφία.test", "ΣΟΦΊΑ.TEST", true},
      {"straße", "STRAẞE", true},
      {"straße", "strasse", false},  // full folding would call these equal
      {"kelvin", "\xE2\x84\xAA" "elvin", true},
      {"relay.test", "relay.test.", false},
      {"relay.test", "relay.tes", false},
      {"", "", true},
      {"a\xFF", "A\xFF", true},   // invalid bytes match themselves
      {"a\xFF", "a\xFE", false},
      {"\xC3", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tavrin::utf8
