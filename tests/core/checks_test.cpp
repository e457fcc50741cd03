/*
 * Pins down the checks on configuration values and the shape of generated tokens. The field checks
 * take a pointer to a JSON value, which may be null, and refuse with an error whose code and
 * message are compared literally, so changing either breaks these tests. intValue and isLANAddress
 * carry no error and answer only with an empty optional or false. Random tokens are judged by
 * length and alphabet, the encoder beneath by fixed vectors.
 */
#include <gtest/gtest.h>

#include "core/checks.hpp"
#include "core/tokens.hpp"

namespace tavrin {
namespace {

using json::Number;
using json::Object;
using json::Value;

// Success gives an empty code, so a value accepted by mistake shows up as a failed comparison
// instead of reading an error that is not there.
std::string codeOf(const Result<std::string>& r) { return r ? "" : r.error().configError()->Code; }

TEST(CheckKeys, RefusesUnknownAndMissingKeys) {
  // "b" holds null yet counts as present, and "c" may be absent because it is allowed but not
  // required.
  Value doc(Object{{"a", 1}, {"b", nullptr}});
  EXPECT_TRUE(checkKeys(&doc, {"a", "b", "c"}, {"a", "b"}));
  // The first pair makes "b" an unknown key, the second makes "c" a missing one; both end in the
  // same error.
  for (auto [allowed, required] : {std::pair<std::vector<std::string_view>, std::vector<std::string_view>>{{"a"}, {}},
                                   {{"a", "b", "c"}, {"c"}}}) {
    auto r = checkKeys(&doc, allowed, required);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().configError()->Code, "invalidFields");
    EXPECT_EQ(r.error().configError()->Status, 400);
    EXPECT_EQ(r.error().text(), "配置字段缺失或包含未知字段。");
  }
  // Something other than an object is refused even when no key is asked for, and so is a null
  // pointer.
  Value list(json::Array{});
  EXPECT_FALSE(checkKeys(&list, {}, {}));
  EXPECT_FALSE(checkKeys(nullptr, {}, {}));
}

TEST(IntValue, OnlyBase10Int64Counts) {
  struct Case {
    Value value;
    std::optional<std::int64_t> want;
  };
  // A Number keeps its literal text, so 8080.0 and 1e3 are refused although their values are
  // whole. 9223372036854775808 is one above the largest int64, while the smallest is still
  // accepted.
  const Case cases[] = {
      {Value(Number{"8080"}), 8080},
      {Value(Number{"-9223372036854775808"}), INT64_MIN},
      {Value(std::int64_t{42}), 42},
      {Value(Number{"8080.0"}), std::nullopt},
      {Value(Number{"1e3"}), std::nullopt},
      {Value(Number{"9223372036854775808"}), std::nullopt},
      {Value("8080"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(intValue(&c.value), c.want);
  EXPECT_EQ(intValue(nullptr), std::nullopt);
}

TEST(Port, AcceptsOneTo65535Only) {
  Value ok(Number{"65535"});
  ASSERT_TRUE(port(&ok));
  EXPECT_EQ(*port(&ok), 65535);
  // A value built from a C++ integer must pass like one that holds literal text.
  Value built(443);
  EXPECT_TRUE(port(&built));
  for (const Value& bad : {Value(Number{"0"}), Value(Number{"65536"}), Value("80"), Value(Number{"80.5"}),
                           Value(Number{"1e3"}), Value(Number{"8080.0"}), Value(true), Value()}) {
    auto r = port(&bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().configError()->Code, "invalidPort");
    EXPECT_EQ(r.error().text(), "端口须为 1–65535。");
  }
  EXPECT_FALSE(port(nullptr));
}

TEST(Text, LimitsLengthBlanksAndControlCharacters) {
  // 256 characters of three bytes make 768 bytes and are accepted, while 257 single-byte letters
  // are refused below: the limit counts characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 256; ++i) chinese += "\xe4\xb8\xad";
  Value accepted[] = {Value(chinese), Value("a\x7f"), Value(" padded ")};
  for (const Value& v : accepted) EXPECT_TRUE(text(&v, "名称")) << *v.string();
  // Blanks decide only whether the text is empty; the accepted text comes back untrimmed.
  EXPECT_EQ(*text(&accepted[2], "名称"), " padded ");

  Value refused[] = {Value("   "), Value(std::string(257, 'a')), Value("a\tb"), Value(""), Value(5),
                     Value("\xe3\x80\x80")};
  for (const Value& v : refused) {
    auto r = text(&v, "名称");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().configError()->Code, "invalidField");
    EXPECT_EQ(r.error().text(), "名称 无效。");
  }
}

TEST(Host, AcceptsAddressesAndPlainNames) {
  // Names are judged by their characters, not by the rules for DNS labels, so a leading dash and a
  // final dot pass. An address may carry a zone.
  for (const char* ok : {"fe80::1%eth0", "relay-1.example.com", "192.0.2.1", "::1", "-lead.dot."}) {
    Value v(ok);
    EXPECT_TRUE(host(&v)) << ok;
  }
  // A colon is allowed only as part of an IPv6 address, and brackets belong to URLs, not to the
  // host itself.
  for (const char* bad : {"a:b", "http://x", "x/y", "user@host", "[::1]", "h_st"}) {
    Value v(bad);
    EXPECT_EQ(codeOf(host(&v)), "invalidHost") << bad;
  }
  Value tooLong(std::string(254, 'a'));
  EXPECT_EQ(codeOf(host(&tooLong)), "invalidHost");
  Value longest(std::string(253, 'a'));
  EXPECT_TRUE(host(&longest));
  // A blank host fails as a text field would, with the field's name in the message, and not as a
  // malformed host.
  Value blank(" ");
  auto r = host(&blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "主机 无效。");
}

TEST(Identifier, OnlyLettersDigitsDashAndUnderscore) {
  Value ok("home_media-1");
  EXPECT_TRUE(identifier(&ok));
  Value bad("home.media");
  auto r = identifier(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().configError()->Code, "invalidId");
  EXPECT_EQ(r.error().text(), "ID 仅支持字母、数字、短横线、下划线。");
  // An empty ID gets the general message, not the one about permitted characters.
  Value empty("");
  EXPECT_EQ(identifier(&empty).error().text(), "ID 无效。");
}

TEST(IsLANAddress, LoopbackAndLocalNetworksOnly) {
  for (const char* yes : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:192.168.1.5", "fd12:3456::1", "169.254.10.1",
                          "10.1.2.3", "172.31.255.255", "fe80::1%eth0"}) {
    EXPECT_TRUE(isLANAddress(yes)) << yes;
  }
  // Only a bare address counts: names are not resolved, and brackets, ports and leading zeros are
  // refused.
  for (const char* no : {"8.8.8.8", "[::1]", "localhost", "172.32.0.1", "2001:db8::1", "", "127.0.0.1:80",
                         "010.0.0.1"}) {
    EXPECT_FALSE(isLANAddress(no)) << no;
  }
}

TEST(ParseUUID, AcceptsEveryWrittenForm) {
  for (const char* yes : {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", "{123E4567-E89B-12D3-A456-426614174000}",
                          "123e4567e89b12d3a456426614174000", "uuid:{123e4567-e89b-12d3-a456-426614174000}"}) {
    Value v(yes);
    EXPECT_TRUE(parseUUID(&v)) << yes;
  }
  // These have 31 digits, 33 digits, and 32 characters of which the last is not hexadecimal.
  for (const char* no : {"123e4567e89b12d3a45642661417400", "123e4567e89b12d3a4564266141740000",
                         "123e4567e89b12d3a45642661417400g", ""}) {
    Value v(no);
    EXPECT_FALSE(parseUUID(&v)) << no;
  }
  Value number(Number{"1"});
  EXPECT_FALSE(parseUUID(&number));
  // The first and last byte show that the bytes keep their written order.
  auto bytes = uuidBytes("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[15], 0xff);
}

TEST(Tokens, HaveTheirAlphabetsAndLengths) {
  // The argument counts random bytes, not characters: 32 bytes are 256 bits, which at 6 bits a
  // character need 43. In hex, 16 bytes give 32 digits.
  std::string url = tokenURLSafe(32);
  EXPECT_EQ(url.size(), 43u);
  EXPECT_EQ(url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(tokenURLSafe(1).size(), 2u);
  EXPECT_EQ(tokenURLSafe(2).size(), 3u);
  std::string hex = tokenHex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 128 random bits do not coincide in practice, so equal tokens mean that the
  // generator repeats itself.
  EXPECT_NE(tokenHex(16), tokenHex(16));
}

TEST(Tokens, Base64URLEncodesTheRfc4648VectorsWithoutPadding) {
  // Padding is left off, so "f" gives "Zg" and not "Zg==". The zero bytes need an explicit length,
  // since a string built from the bare literal would end at the first of them.
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {"", ""},          {"f", "Zg"},           {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // The two characters where base64url differs from base64, and bytes above 0x7f.
      {std::string("\xfb\xff\xbf", 3), "-_-_"}, {std::string("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64URL(c.bytes), c.expected) << c.expected;
}

}  // namespace
}  // namespace tavrin
