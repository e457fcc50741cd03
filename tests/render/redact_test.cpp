/*
 * Checks which secrets redact replaces in a line of text, how it treats overlapping ones, and that
 * it finds their JSON-escaped forms.
 */
#include <gtest/gtest.h>

#include "render/redact.hpp"

namespace tavrin {
namespace {

// The limit lies between seven and eight bytes: "abcdefgh" is hidden, "1234567" stays. A number is
// not treated as a secret even with eight digits, and an empty one matches nothing. Secrets that
// merely touch get a marker each.
TEST(Redact, HidesSecretsLongerThanSevenBytes) {
  json::Object secrets{{"secret:a", "abcdefgh"}, {"secret:b", "1234567"}, {"secret:c", 12345678}, {"secret:d", ""}};
  EXPECT_EQ(redact("token abcdefgh and abcdefghabcdefgh, short 1234567, number 12345678", secrets),
            "token [redacted] and [redacted][redacted], short 1234567, number 12345678");
  EXPECT_EQ(redact("nothing secret", {}), "nothing secret");
}

TEST(Redact, HidesEverySecretWholeAndInItsEncodedForms) {
  struct Case {
    std::string name;
    json::Object secrets;
    std::string line;
    std::string logged;
  };
  // Replacing one secret after another would not do: hiding "SECRETAB" first would leave
  // "CDEFGHIJ" of the longer one readable. Overlapping matches become one marker: in
  // "abcdefghijkl" the secrets cover letters 1 to 8 and 5 to 12, so letters 1 to 12 go together.
  const Case cases[] = {
      {"a secret holding a shorter one named first",
       {{"secret:a", "SECRETAB"}, {"secret:b", "SECRETABCDEFGHIJ"}}, "token=SECRETABCDEFGHIJ end", "token=[redacted] end"},
      {"a secret holding a shorter one named last",
       {{"secret:a", "SECRETABCDEFGHIJ"}, {"secret:b", "CDEFGHIJ"}}, "token=SECRETABCDEFGHIJ end", "token=[redacted] end"},
      {"a secret holding a short one that stays visible elsewhere",
       {{"secret:a", "1234567"}, {"secret:b", "x1234567y"}}, "1234567 and x1234567y", "1234567 and [redacted]"},
      {"two secrets that overlap", {{"secret:a", "abcdefgh"}, {"secret:b", "efghijkl"}}, "<abcdefghijkl>", "<[redacted]>"},
      {"a secret that overlaps itself", {{"secret:a", "aaaaaaaa"}}, "xaaaaaaaaax", "x[redacted]x"},
      {"quotes and back slashes escaped in a document", {{"secret:a", R"(pa"ss\word1)"}},
       R"(document {"token":"pa\"ss\\word1"} and pa"ss\word1)", R"(document {"token":"[redacted]"} and [redacted])"},
      {"a line break escaped in a document", {{"secret:a", "line\nbreak"}}, R"({"token":"line\nbreak"})",
       R"({"token":"[redacted]"})"},
      {"HTML characters escaped in a document", {{"secret:a", "a<b>c&d123"}}, R"({"token":"a\u003cb\u003ec\u0026d123"})",
       R"({"token":"[redacted]"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.line, c.secrets), c.logged) << c.name;
}

}  // namespace
}  // namespace tavrin
