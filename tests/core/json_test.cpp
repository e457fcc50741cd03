/*
 * Checks the JSON reader and writer, the deep copy, the file readers built on them and the
 * wrapping of errors. Text goes through decodeJSON into a Value tree, and encodeJSON or
 * encodeCompact turns a tree back into text. Numbers that were read stay as their source text in
 * Number, whereas a tree built in code may hold plain integers; clone turns those into Number
 * text, which matters whenever two trees are compared. The file tests also look at what is left on
 * disk after a failure.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using json::Array;
using json::Number;
using json::Object;
using json::Value;

TEST(DecodeJSON, AcceptsOneValueAndTrailingWhiteSpace) {
  auto v = decodeJSON("{} \n");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->isObject());
}

// The reader stops at the end of the first complete value. "01" belongs here because "0" is
// already a whole number, which leaves the "1" as trailing data.
TEST(DecodeJSON, RefusesAnythingAfterTheValue) {
  for (const char* input : {"{}{}", "1 2", "[] x", "{}]", "01"}) {
    auto v = decodeJSON(input);
    ASSERT_FALSE(v) << input;
    EXPECT_EQ(v.error().text(), "trailing data after JSON value") << input;
  }
}

// These inputs fail inside the value, so the error must differ from the one for trailing data.
// Among them are a comment, a byte that is not valid UTF-8 and an escaped surrogate without its
// partner.
TEST(DecodeJSON, RefusesBrokenDocuments) {
  for (const char* input : {"", "{", "[1,]", "{\"a\":1,}", "// c\n{}", "\"\xff\"", "\"\\ud800\"", "NaN"}) {
    auto v = decodeJSON(input);
    EXPECT_FALSE(v) << input;
    // EXPECT_FALSE does not end the test, so the error may be read only after checking that there
    // is one.
    if (!v) {
      EXPECT_NE(v.error().text(), "trailing data after JSON value") << input;
    }
  }
}

// Converting to a numeric type would lose what is checked here: the last zero of 1.50, the sign of
// -0, and 18446744073709551616, which is 2^64 and one too many for an unsigned 64-bit integer.
TEST(DecodeJSON, KeepsNumberTextAndBuildsTheTree) {
  auto v = decodeJSON(R"({"b":[1.50,-0,1e3,18446744073709551616],"a":{"x":null,"y":true},"s":"\u00e9\n"})");
  ASSERT_TRUE(v);
  const Array& numbers = *v->find("b")->array();
  ASSERT_EQ(numbers.size(), 4u);
  EXPECT_EQ(numbers[0], Value(Number{"1.50"}));
  EXPECT_EQ(numbers[1], Value(Number{"-0"}));
  EXPECT_EQ(numbers[2], Value(Number{"1e3"}));
  EXPECT_EQ(numbers[3], Value(Number{"18446744073709551616"}));
  EXPECT_TRUE(v->find("a")->find("x")->isNull());
  EXPECT_EQ(*v->find("s")->string(), "\xc3\xa9\n");
}

TEST(DecodeJSON, RepeatedKeyKeepsTheLastValue) {
  auto v = decodeJSON(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("a"), Value(Number{"2"}));
}

TEST(DecodeJSON, TheRefusingReaderFindsAKeyTwiceInAnyObject) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"b":2,"a":1})", true},                       // the same value twice, apart
      {R"({"password":"x","pass\u0077ord":"y"})", true},      // the same key once escaped
      {R"({"o":{"k":[],"k":{}}})", true},                      // inside a nested object
      {R"([{"a":1},{"b":{"c":1,"c":null}}])", true},           // inside an array
      {R"({"a":{"a":1},"b":{"a":2}})", false},                 // one key in two objects
      {R"([{"a":1},{"a":2}])", false},
      {R"({"a":1,"A":2,"a ":3})", false},                      // keys differ by case or a blank
  };
  for (const Case& c : cases) {
    auto strict = decodeJSON(c.text, DuplicateKeys::refuse);
    EXPECT_EQ(!strict, c.refused) << c.text;
    if (!strict) {
      EXPECT_EQ(strict.error().text(), "duplicate key in JSON object") << c.text;
    }
    EXPECT_TRUE(decodeJSON(c.text)) << c.text;  // the state files' reader keeps the last
  }
  // The same key in two separate top-level objects is no duplicate; the second object is reported
  // as trailing data.
  EXPECT_EQ(decodeJSON(R"({"a":1} {"a":2})", DuplicateKeys::refuse).error().text(), "trailing data after JSON value");
}

TEST(EncodeJSON, IndentsSortsKeysAndEndsWithLineFeed) {
  // The keys are given as b, a, c, Z and must come out as Z, a, b, c. The integer 1 is written as
  // 1, while the Number keeps its text 2.0; empty containers stay on one line.
  Value v(Object{{"b", Array{1, Value(Number{"2.0"})}}, {"a", Object{}}, {"c", Array{}}, {"Z", "<&>"}});
  auto text = encodeJSON(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"Z\": \"<&>\",\n  \"a\": {},\n  \"b\": [\n    1,\n    2.0\n  ],\n  \"c\": []\n}\n");
}

// The keys begin with the bytes 0x42, 0x62 and 0xE4. Compared as signed char, 0xE4 would be
// negative and sort first, so the order depends on an unsigned comparison.
TEST(EncodeJSON, KeysSortByBytes) {
  // Upper case sorts before lower case, and multi-byte text after ASCII.
  Value v(Object{{"\xe4\xb8\xad", 1}, {"b", 2}, {"B", 3}});
  auto text = encodeCompact(v, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"B\":3,\"b\":2,\"\xe4\xb8\xad\":1}");
}

TEST(EncodeJSON, EscapesStrings) {
  struct Case {
    std::string in;
    bool html;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01", false, R"("\n\r\t\b\f\u0001")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"bad\xff", false, R"("bad\ufffd")"},
      {"\xe4\xb8\xad\xe6\x96\x87", false, "\"\xe4\xb8\xad\xe6\x96\x87\""},
  };
  for (const Case& c : cases) {
    auto text = encodeCompact(Value(c.in), c.html);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out) << c.in;
  }
}

// A Number can hold any text, so the encoder has to check it against the JSON grammar. The bad
// number sits inside an array, which means the failure must also travel up from a nested value.
TEST(EncodeJSON, RefusesInvalidNumberText) {
  for (const char* bad : {"", "abc", "1.", ".5", "01", "1e", "+1", "NaN"}) {
    EXPECT_FALSE(encodeJSON(Value(Array{Value(Number{bad})}))) << bad;
  }
}

TEST(EncodeJSON, RoundTripsThroughDecode) {
  auto original = decodeJSON(R"({"list":[{"k":"v"},false,null,-12.5e-3],"n":9223372036854775807})");
  ASSERT_TRUE(original);
  auto text = encodeJSON(*original);
  ASSERT_TRUE(text);
  auto again = decodeJSON(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *original);
}

// The copy holds Number text where the original held the integer 7, so a clone need not compare
// equal to its source. Appending to the copy's list must leave the original's list at one element.
TEST(Clone, SharesNothingAndTurnsIntegersIntoNumberText) {
  Value original(Object{{"n", 7}, {"list", Array{"x"}}});
  Value copy = clone(original);
  EXPECT_EQ(*copy.find("n"), Value(Number{"7"}));
  copy.find("list")->array()->push_back("y");
  EXPECT_EQ(original.find("list")->array()->size(), 1u);
}

TEST(Clone, CopiesAValueDeeperThanTheReaderAccepts) {
  // What the API builds around a request body may nest deeper than any document it can read.
  Value deep(7);
  Value expected(Number{"7"});
  // Even levels wrap the value in an object and odd ones in an array, so the copy has to descend
  // through both kinds. The expected tree differs in its innermost value, which is Number text
  // instead of an integer.
  for (int level = 0; level < 400; ++level) {
    deep = level % 2 ? Value(Array{deep}) : Value(Object{{"k", deep}});
    expected = level % 2 ? Value(Array{expected}) : Value(Object{{"k", expected}});
  }
  // This guards the test itself: if the reader accepted 400 levels, a clone made by encoding and
  // decoding again would pass unnoticed.
  ASSERT_FALSE(decodeJSON(encodeCompact(deep, false).value())) << "the value should be beyond the reader's limit";
  EXPECT_EQ(clone(deep), expected);
}

TEST(ReadJSON, EveryFailureIsInvalidFile) {
  test::TempDir dir;
  test::writeFile(dir / "broken.json", "{\"a\":");
  test::writeFile(dir / "list.json", "[1]");
  test::writeFile(dir / "good.json", "{\"a\":1}\n");
  // A missing file and a broken one give the same coded error, so a caller cannot tell them apart
  // by code, status or text.
  for (const std::string& name : {std::string("missing.json"), std::string("broken.json")}) {
    auto v = readJSON(dir / name);
    ASSERT_FALSE(v);
    ASSERT_NE(v.error().configError(), nullptr);
    EXPECT_EQ(v.error().configError()->Code, "invalidFile");
    EXPECT_EQ(v.error().configError()->Status, 409);
    EXPECT_EQ(v.error().text(), "配置文件损坏或不可读，原文件已保留。");
  }
  // The file is valid JSON, but readObj accepts an object only, so a list counts as an invalid
  // file too.
  auto list = readObj(dir / "list.json");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().configError()->Code, "invalidFile");
  EXPECT_EQ(test::readFile(dir / "broken.json"), "{\"a\":");
  auto good = readObj(dir / "good.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at("a"), Value(Number{"1"}));
}

// Every wrap puts its text in front, so the last one applied is read first. The coded error stays
// reachable through two layers, and wrapping a plain error does not create one.
TEST(ErrorWrapping, KeepsTheCodedErrorReachable) {
  Error inner = Error::config("componentCheckFailed", "组件检查失败。", 409);
  Error outer = inner.wrap("frps config").wrap("apply");
  EXPECT_EQ(outer.text(), "apply: frps config: 组件检查失败。");
  ASSERT_NE(outer.configError(), nullptr);
  EXPECT_EQ(outer.configError()->Code, "componentCheckFailed");
  EXPECT_EQ(Error::plain("x").wrap("step").configError(), nullptr);
}

}  // namespace
}  // namespace tavrin
