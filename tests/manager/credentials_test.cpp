/*
 * Pins the password digest to one fixed scrypt output, so a changed cost parameter or output
 * encoding fails here, and tries the comparison and the hex decoder at their edges.
 */
#include "manager/auth/credentials.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AdminDigest, MatchesTheScryptReferenceVector) {
  // The published scrypt vector whose parameters are exactly the ones the digest uses.
  auto digest = adminDigest("pleaseletmein", bytesOf("SodiumChloride"));
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest,
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

TEST(AdminDigest, WorksWithAnEmptySalt) {
  auto a = adminDigest("password", {});
  auto b = adminDigest("password", bytesOf("x"));
  ASSERT_TRUE(a && b);
  // The digest is 64 bytes written as two hex digits each.
  EXPECT_EQ(a->size(), 128u);
  EXPECT_NE(*a, *b);
}

TEST(EqualConstantTime, NeedsEqualLengthAndBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last pair needs its explicit length of 3 to keep the zero byte: a comparison that stopped
  // there would call it equal to "a".
  const Case cases[] = {{"", "", true},          {"abc", "abc", true}, {"abc", "abd", false},
                        {"abc", "abcd", false},  {"", "a", false},     {std::string_view("a\0b", 3), "a", false}};
  for (const Case& c : cases) EXPECT_EQ(equalConstantTime(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(HexDecode, AcceptsOnlyWholeHexPairs) {
  EXPECT_EQ(hexDecode("00ff7A"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(hexDecode(""), std::vector<std::uint8_t>{});
  // "zz" and "0g" have an even length, so they fail on the digit, not on the count.
  for (std::string_view bad : {"0", "abc", "zz", "0g", " 00"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

}  // namespace
}  // namespace tavrin
