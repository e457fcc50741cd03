// The engines' one strict option reader: what each typed reader accepts, what it leaves alone when
// a key is absent, and the exact refusal it gives, always naming the path of the value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engines/common/options.hpp"

namespace tavrin::engines {
namespace {

// Reads `document` as the object at "in[2]" (keys "v" and "tls" allowed) and runs `read` on it;
// the text of what was read, or the refusal.
using Read = std::function<Result<std::string>(const OptionObject&)>;

// Turns each way a read can end into one string, so a table row can compare it exactly. A value
// gets "read " in front, which keeps it apart from a refusal with similar text.
std::string outcome(const std::string& document, const Read& read) {
  auto value = decodeJSON(document);
  // No row expects this prefix, so a mistyped document fails its row instead of passing as a
  // refusal.
  if (!value) return "bad test document: " + value.error().text();
  // Unknown keys are refused on opening, before the typed reader runs: {"x":1} ends here with
  // "in[2].x: unknown key".
  auto object = OptionObject::open(*value, "in[2]", {"v", "tls"});
  if (!object) return object.error().text();
  auto r = read(*object);
  return r ? "read " + *r : r.error().text();
}

// The brackets make an empty list visible: it gives "[]", while an untouched default gives
// "[default]".
template <class T>
std::string joined(const std::vector<T>& list) {
  std::string out;
  for (const T& item : list) out += (out.empty() ? "" : ",") + std::string(item);
  return "[" + out + "]";
}
// Chosen over the template for port lists, because a non-template function wins an equal match.
// The template could not build a string from a number, so the ports become text first.
std::string joined(const std::vector<std::uint16_t>& list) {
  std::vector<std::string> texts;
  for (auto p : list) texts.push_back(std::to_string(p));
  return joined(texts);
}

// The variable starts as "default", so an absent key shows whether the reader left it alone. The
// flag is captured by value because the returned function runs after this call has ended.
Read text(bool required = false) {
  return [=](const OptionObject& o) -> Result<std::string> {
    std::string out = "default";
    if (auto r = o.string("v", out, required); !r) return fail(r.error());
    return out;
  };
}
Read flag(bool required = false) {
  return [=](const OptionObject& o) -> Result<std::string> {
    // Starts as true, so "read false" can only have come from the document.
    bool out = true;
    if (auto r = o.boolean("v", out, required); !r) return fail(r.error());
    return out ? "true" : "false";
  };
}
Read number(std::int64_t min, std::int64_t max, bool required = false) {
  return [=](const OptionObject& o) -> Result<std::string> {
    // Lies outside the -5 to 5 used in the table, so "read 42" can only be the untouched default.
    // It also shows that the range applies to the document's value, not to the default.
    int out = 42;
    if (auto r = o.integer("v", out, min, max, required); !r) return fail(r.error());
    return std::to_string(out);
  };
}
Read port(bool listening) {
  return [=](const OptionObject& o) -> Result<std::string> {
    std::uint16_t out = 7;
    // The two readers differ at the lower end: listenPort accepts 0, port starts at 1. Both stop
    // at 65535.
    auto r = listening ? o.listenPort("v", out) : o.port("v", out);
    if (!r) return fail(r.error());
    return std::to_string(out);
  };
}
Read texts() {
  return [](const OptionObject& o) -> Result<std::string> {
    std::vector<std::string> out = {"default"};
    if (auto r = o.strings("v", out); !r) return fail(r.error());
    return joined(out);
  };
}
// Each entry may be from 0 to 65535, so 0 is accepted here although the single port reader refuses
// it. A bad entry is named by its index, as in "in[2].v[1]".
Read portList() {
  return [](const OptionObject& o) -> Result<std::string> {
    std::vector<std::uint16_t> out = {7};
    if (auto r = o.ports("v", out); !r) return fail(r.error());
    return joined(out);
  };
}
// Checks only that the value is a list, not what is in it: [{},1] counts as 2 entries. An absent
// key gives an empty list, not a refusal.
Read entries() {
  return [](const OptionObject& o) -> Result<std::string> {
    auto list = o.array("v");
    if (!list) return fail(list.error());
    return std::to_string((*list)->size()) + " entries";
  };
}
// The "tls" child with key "on", read as a flag.
Read child() {
  return [](const OptionObject& o) -> Result<std::string> {
    // The child has its own set of allowed keys. When "tls" is absent, this still yields an object
    // with the path "in[2].tls", whose keys all count as absent, so the flag below stays off.
    auto tls = o.child("tls", {"on"});
    if (!tls) return fail(tls.error());
    bool on = false;
    if (auto r = tls->boolean("on", on); !r) return fail(r.error());
    return tls->path() + (on ? " on" : " off");
  };
}

TEST(OptionReader, ReadsTypedValuesAndRefusesNamingThePath) {
  struct Case {
    std::string document;
    Read read;
    std::string want;
  };
  // Some rows mark edges. A null is a value of the wrong type, not an absent key. 1e0 equals one
  // but is refused like 1.5, because it is not written as an integer. 99999999999999999999 does
  // not fit in 64 bits and gets the ordinary range message.
  const std::vector<Case> cases = {
      {R"({"x":1})", text(), "in[2].x: unknown key"},
      {R"({"v":"a"})", text(), "read a"},
      {R"({})", text(), "read default"},
      {R"({})", text(true), "in[2].v: missing"},
      {R"({"v":1})", text(), "in[2].v: must be a string"},
      {R"({"v":null})", text(), "in[2].v: must be a string"},
      {R"({"v":false})", flag(), "read false"},
      {R"({})", flag(), "read true"},
      {R"({})", flag(true), "in[2].v: missing"},
      {R"({"v":"true"})", flag(), "in[2].v: must be true or false"},
      {R"({"v":-5})", number(-5, 5), "read -5"},
      {R"({"v":5})", number(-5, 5), "read 5"},
      {R"({})", number(-5, 5), "read 42"},
      {R"({})", number(-5, 5, true), "in[2].v: missing"},
      {R"({"v":6})", number(-5, 5), "in[2].v: must be an integer from -5 to 5"},
      {R"({"v":-6})", number(-5, 5), "in[2].v: must be an integer from -5 to 5"},
      {R"({"v":1.5})", number(-5, 5), "in[2].v: must be an integer from -5 to 5"},
      {R"({"v":1e0})", number(-5, 5), "in[2].v: must be an integer from -5 to 5"},
      {R"({"v":"3"})", number(-5, 5), "in[2].v: must be an integer from -5 to 5"},
      {R"({"v":99999999999999999999})", number(-5, 5), "in[2].v: must be an integer from -5 to 5"},
      {R"({"v":65535})", port(false), "read 65535"},
      {R"({"v":0})", port(false), "in[2].v: must be an integer from 1 to 65535"},
      {R"({"v":65536})", port(false), "in[2].v: must be an integer from 1 to 65535"},
      {R"({"v":0})", port(true), "read 0"},
      {R"({"v":65536})", port(true), "in[2].v: must be an integer from 0 to 65535"},
      {R"({"v":["a","b"]})", texts(), "read [a,b]"},
      {R"({"v":[]})", texts(), "read []"},
      {R"({})", texts(), "read [default]"},
      {R"({"v":"a"})", texts(), "in[2].v: must be a list"},
      {R"({"v":["a",2]})", texts(), "in[2].v[1]: must be a string"},
      {R"({"v":[0,65535]})", portList(), "read [0,65535]"},
      {R"({})", portList(), "read [7]"},
      {R"({"v":[80,"81"]})", portList(), "in[2].v[1]: must be an integer from 0 to 65535"},
      {R"({"v":[65536]})", portList(), "in[2].v[0]: must be an integer from 0 to 65535"},
      {R"({"v":[{},1]})", entries(), "read 2 entries"},
      {R"({})", entries(), "read 0 entries"},
      {R"({"v":{}})", entries(), "in[2].v: must be a list"},
      {R"({"tls":{"on":true}})", child(), "read in[2].tls on"},
      {R"({})", child(), "read in[2].tls off"},
      {R"({"tls":[]})", child(), "in[2].tls: must be an object"},
      {R"({"tls":{"on":true,"off":true}})", child(), "in[2].tls.off: unknown key"},
      {R"({"tls":{"on":1}})", child(), "in[2].tls.on: must be true or false"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.document, c.read), c.want) << c.document;
}

TEST(OptionReader, TheDocumentItselfIsNamedWhenItIsNoObject) {
  for (const char* document : {"[]", "1", "\"x\"", "null"}) {
    auto value = decodeJSON(document);
    // All four are valid JSON, so the refusal that follows comes from opening the object, not from
    // decoding.
    ASSERT_TRUE(value) << document;
    // An empty path means the top of the document, which a message calls "document" because there
    // is no key to name.
    auto object = OptionObject::open(*value, "", {});
    ASSERT_FALSE(object) << document;
    EXPECT_EQ(object.error().text(), "document: must be an object") << document;
  }
  // A key directly under the top is named alone, with neither "document" nor a leading dot before
  // it.
  auto top = decodeJSON(R"({"inbounds":1})");
  ASSERT_TRUE(top);
  auto refused = OptionObject::open(*top, "", {"log"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "inbounds: unknown key");
}

TEST(OptionReader, PathsJoinKeysAndIndexes) {
  EXPECT_EQ(childPath("", "log"), "log");
  // Built from the inside out: "route", "route.rules", "route.rules[3]", then
  // "route.rules[3].port". An index attaches directly, a key after a dot.
  EXPECT_EQ(childPath(indexPath(childPath("route", "rules"), 3), "port"), "route.rules[3].port");
  EXPECT_EQ(pathError("", "must be an object").text(), "document: must be an object");
}

}  // namespace
}  // namespace tavrin::engines
