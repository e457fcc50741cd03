#include <gtest/gtest.h>

#include "render/redact.hpp"

namespace tavrin {
namespace {

TEST(Redact, HidesSecretsLongerThanSevenBytes) {
  json::Object secrets{{"secret:a", "abcdefgh"}, {"secret:b", "1234567"}, {"secret:c", 12345678}, {"secret:d", ""}};
  EXPECT_EQ(redact("token abcdefgh and abcdefghabcdefgh, short 1234567, number 12345678", secrets),
            "token [redacted] and [redacted][redacted], short 1234567, number 12345678");
  EXPECT_EQ(redact("nothing secret", {}), "nothing secret");
}

}  // namespace
}  // namespace tavrin
