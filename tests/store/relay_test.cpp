/*
 * Checks which relay documents the store's validate accepts, and the exact code and message of
 * each refusal. Most tests are tables of cases: a case starts from a copy of one ready document
 * and its secrets, applies an edit and compares the outcome, an empty code and message meaning
 * acceptance. runCases works through a table against a single store, so edits change only the
 * copies they are handed. The helpers above it build edits that can be combined, and the last test
 * calls the port parsers directly to pin the order of their results.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cli/pair/pair.hpp"
#include "core/doc_path.hpp"
#include "core/tokens.hpp"
#include "manager/i18n/message_catalog.hpp"
#include "store/relay_fixture.hpp"
#include "store/secrets.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "store/validation.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::messageOf;
using test::parseJSON;
using test::setAt;

using Edit = std::function<void(json::Value& document, json::Object& secrets)>;

// One row of a table. The edit turns the ready document into the one under test; code and message
// are compared whole, so a changed wording fails the row too.
struct RelayCase {
  std::string name;
  Edit edit;
  std::string code;  // "" when accepted
  std::string message;
};

// Gives a document field a new secret value under a fresh reference.
void refer(json::Value& document, json::Object& secrets, std::initializer_list<std::string_view> path,
           json::Value value) {
  // The field's former secret stays in the map with nothing referring to it. Validation accepts
  // such a leftover: the case with a token of 32 characters passes with the old token still there.
  std::string reference = newSecretReference();
  secrets[reference] = std::move(value);
  setAt(document, path, reference);
}

// Builds a user entry and stores its identity, but does not add the entry to a document; the
// caller does that. The entry holds a reference, while the UUID itself goes into secrets.
json::Value user(json::Object& secrets, const std::string& name, const std::string& uuid) {
  std::string reference = newSecretReference();
  secrets[reference] = uuid;
  return json::Object{{"name", name}, {"uuid", reference}};
}

// An edit that replaces one field with a value given as JSON text, so a case can write a wrong
// type or an odd number such as 443.0 just as a file would hold it.
Edit set(std::initializer_list<std::string_view> path, std::string json) {
  // Copied into strings of its own because the edit runs later, when the array behind the
  // initializer list is gone.
  std::vector<std::string> keys(path.begin(), path.end());
  return [keys, json](json::Value& document, json::Object&) {
    json::Value* parent = &document;
    // Stops one key short: for frps, bindPort it walks to frps and then assigns bindPort. The keys
    // on the way must exist, as the result of find is not checked; the last one may be new.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) parent = parent->find(keys[i]);
    (*parent->object())[keys.back()] = parseJSON(json);
  };
}

// Runs the two edits in order on the same document, so the second wins where both write the same
// field. Calls can be nested to join more than two.
Edit both(Edit first, Edit second) {
  return [first, second](json::Value& document, json::Object& secrets) {
    first(document, secrets);
    second(document, secrets);
  };
}

// Replaces the whole list of rules, so a case lists all the rules it wants and inherits none from
// the ready document.
Edit rules(std::string json) { return set({"singBox", "route", "rules"}, std::move(json)); }
Edit allow(std::string json) { return set({"frps", "allowPorts"}, std::move(json)); }
// Puts the inbound and the manager on the same port, which leaves the two addresses alone to
// decide whether they conflict.
Edit listenOn(std::string inbound, std::string manager, int port) {
  return both(both(set({"singBox", "inbound", "listen"}, "\"" + inbound + "\""),
                   set({"management", "listen"}, "\"" + manager + "\"")),
              both(set({"singBox", "inbound", "listen_port"}, std::to_string(port)),
                   set({"management", "port"}, std::to_string(port))));
}

// Shared by missing and unknown fields, so a row that expects it does not tell which of the two
// was found.
const std::string fieldsMessage = "配置字段缺失或包含未知字段。";
// Covers bounds as well as form: 10:5, 0:10 and 18000:65536 get this text just like a:b.
const std::string rangeFormat = "port_range 格式为 \"起始:结束\"。";
const std::string unauthorized = "route rule 只能放行 frps.bindPort 或 frps.allowPorts 内的端口。";
// Expected when a port in use lies inside an allowed entry, as 7000 does in 6000–8000.
const std::string allowConflict = "frps.allowPorts 不能包含 inbound、bindPort 或管理端口。";
// Expected when the inbound and the manager collide with each other. A collision with
// frps.bindPort has a text of its own, which names all three.
const std::string managerConflict = "inbound 与管理监听端口冲突。";

// Runs a table against one store. The checks do not stop at a failing row, and the trace adds the
// row's name to the failure.
void runCases(const std::vector<RelayCase>& cases, const std::function<void(Store&)>& prepareStore = {}) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  // Comes before the first validation, for cases that depend on a file in the store's directory
  // and not only on the document.
  if (prepareStore) prepareStore(*store);
  const test::ReadyRelay ready = test::readyRelay(*store);
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so an edit cannot leak into the next one. The imported TLS files
    // are shared, since the edits only change paths to them.
    json::Value document = ready.document;
    json::Object secrets = ready.secrets;
    c.edit(document, secrets);
    auto result = store->revisions().validate(document, secrets);
    EXPECT_EQ(codeOf(result), c.code);
    EXPECT_EQ(messageOf(result), c.message);
  }
}

TEST(ValidateRelay, ReadyDocumentPassesAndBlankStopsAtTheCertificate) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  // The blank document has no certificate, and its secrets are empty too. That the certificate is
  // reported settles which check comes first.
  auto blank = store->revisions().validate(json::Value(store->revisions().blank()), {});
  EXPECT_EQ(codeOf(blank), "invalidCertificate");
  EXPECT_EQ(messageOf(blank), "请选择已经导入的 TLS 文件。");

  test::ReadyRelay ready = test::readyRelay(*store);
  auto valid = store->revisions().validate(ready.document, ready.secrets);
  ASSERT_TRUE(valid) << valid.error().text();
  // What validate returns still holds the references; the secret values are not put into the
  // document.
  EXPECT_EQ(json::Value(*valid), ready.document);
}

TEST(ValidateRelay, InboundAndUsers) {
  // Replaces all users with u0, u1 and so on. The rules have to change with them, because a rule
  // that names a user no longer there is refused as unknownUser.
  auto users = [](int count) {
    return [count](json::Value& document, json::Object& secrets) {
      json::Array list;
#pragma GCC diagnostic push
// g++ 12 at -O2 sees an overlapping copy in "literal" + std::string&& (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
      for (int i = 0; i < count; ++i) list.push_back(user(secrets, "u" + std::to_string(i), cli::newUUID()));
#pragma GCC diagnostic pop
      setAt(document, {"singBox", "inbound", "users"}, std::move(list));
      // Port 7000 is the bind port, which rules may open without an allowPorts entry. With no
      // users at all this rule names a missing u0, yet the case expects the message about the
      // number of users, so that check comes before the rules.
      setAt(document, {"singBox", "route", "rules"}, parseJSON(R"([{"auth_user": ["u0"], "port": [7000]}])"));
    };
  };
  // Appends one user after those of the ready document. The UUID comes from a function that runs
  // with the edit and is shown the secrets, so a case decides how the identity is made.
  auto addUser = [](std::string name, std::function<std::string(const json::Object&)> uuid) {
    return [name, uuid](json::Value& document, json::Object& secrets) {
      json::Value entry = user(secrets, name, uuid(secrets));
      at(&document, {"singBox", "inbound", "users"})->array()->push_back(std::move(entry));
    };
  };
  // A new UUID on each call, so the added user differs from the others in identity and only its
  // name is under test.
  auto fresh = [](const json::Object&) { return cli::newUUID(); };
  // The rows sit on the edges of what is allowed: 32 users pass and 33 do not, and a second home
  // is a duplicate while Home is another user, since names are compared with their case. An IPv6
  // address with a zone counts as an explicit address, but a host name does not.
  std::vector<RelayCase> cases = {
      {"type socks", set({"singBox", "inbound", "type"}, R"("socks")"), "invalidProtocol",
       "Relay 入站固定为 sing-box VLESS（tag proxy）。"},
      {"tag relay", set({"singBox", "inbound", "tag"}, R"("relay")"), "invalidProtocol",
       "Relay 入站固定为 sing-box VLESS（tag proxy）。"},
      {"listen host name", set({"singBox", "inbound", "listen"}, R"("relay.example.com")"), "invalidListen",
       "inbound.listen 须为明确的 IP。"},
      {"listen IPv6 zone", set({"singBox", "inbound", "listen"}, R"("fe80::1%eth0")"), "", ""},
      {"listen port 0", set({"singBox", "inbound", "listen_port"}, "0"), "invalidPort", "端口须为 1–65535。"},
      {"listen port 443.0", set({"singBox", "inbound", "listen_port"}, "443.0"), "invalidPort", "端口须为 1–65535。"},
      {"tls off", set({"singBox", "inbound", "tls", "enabled"}, "false"), "invalidTLS", "inbound.tls.enabled 必须为 true。"},
      {"tls enabled as text", set({"singBox", "inbound", "tls", "enabled"}, R"("true")"), "invalidTLS",
       "inbound.tls.enabled 必须为 true。"},
      {"server name URL", set({"singBox", "inbound", "tls", "server_name"}, R"("https://relay.example.com/")"),
       "invalidHost", "请输入 IP 或主机名，不包含 URL、路径或凭据。"},
      {"public host name", set({"publicHost"}, R"("relay.example.net")"), "", ""},
      {"public host IPv6", set({"publicHost"}, R"("2001:db8::7")"), "", ""},
      {"public host with a port", set({"publicHost"}, R"("relay.example.net:443")"), "invalidHost",
       "请输入 IP 或主机名，不包含 URL、路径或凭据。"},
      {"public host empty", set({"publicHost"}, R"("")"), "invalidField", "主机 无效。"},
      {"public host a number", set({"publicHost"}, "7"), "invalidField", "主机 无效。"},
      {"key path empty", set({"singBox", "inbound", "tls", "key_path"}, R"("")"), "invalidCertificate",
       "请选择已经导入的 TLS 文件。"},
      {"key path not imported", set({"singBox", "inbound", "tls", "key_path"}, R"("tls/missing.key")"),
       "invalidCertificate", "TLS 文件不存在或超出受控目录。"},
      {"no users", users(0), "invalidFields", "inbound.users 须为 1–32 个。"},
      {"32 users", users(32), "", ""},
      {"33 users", users(33), "invalidFields", "inbound.users 须为 1–32 个。"},
      {"user with an extra key",
       [](json::Value& document, json::Object&) {
         (*(*at(&document, {"singBox", "inbound", "users"})->array())[0].object())["admin"] = true;
       },
       "invalidFields", fieldsMessage},
      {"user name with a blank", addUser("a b", fresh), "invalidId", "ID 仅支持字母、数字、短横线、下划线。"},
      {"user without identity",
       [](json::Value& document, json::Object&) {
         // An empty uuid means that no secret was set, so the answer is missingSecret. A stored
         // value that is no UUID gets invalidSecret instead, as the next row shows.
         json::Object guest{{"name", "guest"}, {"uuid", ""}};
         at(&document, {"singBox", "inbound", "users"})->array()->emplace_back(std::move(guest));
       },
       "missingSecret", "请设置必需的连接凭据。"},
      {"identity not a UUID", addUser("guest", [](const json::Object&) { return std::string("not-a-uuid"); }),
       "invalidSecret", "UUID 格式无效。"},
      {"Home beside home", addUser("Home", fresh), "", ""},
      {"home twice", addUser("home", fresh), "duplicateUser", "inbound.users 的 name 重复。"},
  };
  runCases(cases);
}

// Each bound of a user is optional; a bad value is refused with its own message in both languages,
// and a date in the past is accepted (the user is simply expired).
TEST(ValidateRelay, UserBounds) {
  // Sets one bound on the first user, with the value as JSON text. That way a number past int64 or
  // a null reaches validation as written.
  auto bound = [](std::string key, std::string value) {
    return [key, value](json::Value& document, json::Object&) {
      json::Value& home = (*at(&document, {"singBox", "inbound", "users"})->array())[0];
      (*home.object())[key] = parseJSON(value);
    };
  };
  // Kept in variables because the table and the translation check below use the same texts.
  const std::string expiresMessage = "user 的 expires 须为带时区的日期时间，如 2027-02-01T00:00:00Z。";
  const std::string quotaMessage = "user 的 quota 须为不小于 0 的整数字节数。";
  const std::string dayMessage = "user 的 quotaResetDay 须为 1–31。";
  // The upper bound is 2 to the power of 40, or 1024 × 1024 × 1024 × 1024 bytes a second; one more
  // is refused.
  const std::string rateMessage = "user 的 rate 须为 1–1099511627776 字节/秒。";
  // The rows come in pairs around each limit. The largest quota is 9223372036854775807, the top of
  // int64, and one more is refused. Zero is a valid quota but not a valid rate, and null is
  // refused for a rate rather than read as left out.
  std::vector<RelayCase> cases = {
      {"off", bound("enabled", "false"), "", ""},
      {"on", bound("enabled", "true"), "", ""},
      {"enabled as text", bound("enabled", R"("false")"), "invalidBounds", "user 的 enabled 须为 true 或 false。"},
      {"enabled as a number", bound("enabled", "0"), "invalidBounds", "user 的 enabled 须为 true 或 false。"},
      {"expires ahead", bound("expires", R"("2030-06-01T00:00:00Z")"), "", ""},
      {"expires with an offset", bound("expires", R"("2030-06-01T08:00:00+08:00")"), "", ""},
      {"expires in the past", bound("expires", R"("2001-01-01T00:00:00Z")"), "", ""},
      {"expires before 1970", bound("expires", R"("1969-12-31T23:00:00Z")"), "", ""},
      {"expires a date alone", bound("expires", R"("2030-06-01")"), "invalidBounds", expiresMessage},
      {"expires without an offset", bound("expires", R"("2030-06-01T00:00:00")"), "invalidBounds", expiresMessage},
      {"expires a day not in its month", bound("expires", R"("2030-02-30T00:00:00Z")"), "invalidBounds",
       expiresMessage},
      {"expires as Unix seconds", bound("expires", "1906502400"), "invalidBounds", expiresMessage},
      {"quota", bound("quota", "10737418240"), "", ""},
      {"quota of nothing", bound("quota", "0"), "", ""},
      {"quota the largest", bound("quota", "9223372036854775807"), "", ""},
      {"quota past int64", bound("quota", "9223372036854775808"), "invalidBounds", quotaMessage},
      {"quota negative", bound("quota", "-1"), "invalidBounds", quotaMessage},
      {"quota a fraction", bound("quota", "1.5"), "invalidBounds", quotaMessage},
      {"quota as text", bound("quota", R"("10GB")"), "invalidBounds", quotaMessage},
      {"reset day 1", bound("quotaResetDay", "1"), "", ""},
      {"reset day 31", bound("quotaResetDay", "31"), "", ""},
      {"reset day 0", bound("quotaResetDay", "0"), "invalidBounds", dayMessage},
      {"reset day 32", bound("quotaResetDay", "32"), "invalidBounds", dayMessage},
      {"reset day as text", bound("quotaResetDay", R"("1")"), "invalidBounds", dayMessage},
      {"rate", bound("rate", "1048576"), "", ""},
      {"rate the largest", bound("rate", "1099511627776"), "", ""},
      {"rate past a terabyte", bound("rate", "1099511627777"), "invalidBounds", rateMessage},
      {"rate of nothing", bound("rate", "0"), "invalidBounds", rateMessage},
      {"rate null", bound("rate", "null"), "invalidBounds", rateMessage},
      {"an unknown bound", bound("speed", "1"), "invalidFields", fieldsMessage},
  };
  runCases(cases);

  // A relative path, so the test has to run from a directory that contains i18n/en/server.json.
  auto catalog = loadMessageCatalog("i18n/en/server.json");
  ASSERT_TRUE(catalog) << catalog.error().text();
  struct English {
    std::string source, english;
  };
  // The catalog is looked up by the Chinese text. A message reworded without its catalog entry
  // therefore fails here even when the table above was updated.
  const English english[] = {
      {"user 的 enabled 须为 true 或 false。", "A user’s enabled must be true or false."},
      {expiresMessage, "A user’s expires must be a date and time with its offset, such as 2027-02-01T00:00:00Z."},
      {quotaMessage, "A user’s quota must be a whole number of bytes, 0 or more."},
      {dayMessage, "A user’s quotaResetDay must be 1–31."},
      {rateMessage, "A user’s rate must be 1–1099511627776 bytes a second."},
  };
  for (const English& e : english) EXPECT_EQ(catalog->translate(e.source), e.english);
}

// The engine takes an id in any spelling core reads (letter case, no dashes, braces, "urn:uuid:")
// and finds a user by its 16 bytes, so two spellings of one id are one identity.
TEST(ValidateRelay, IdentitiesAreComparedByValueWhateverTheirSpelling) {
  // Each function rewrites a UUID without changing its value; for example, the second one takes
  // out the four dashes and leaves 32 hex digits.
  const std::vector<std::pair<std::string, std::function<std::string(std::string)>>> spellings = {
      {"upper case",
       [](std::string id) {
         // toupper is undefined for negative values other than EOF, hence the cast to unsigned
         // char first.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return id;
       }},
      {"no dashes", [](std::string id) { std::erase(id, '-'); return id; }},
      {"braces", [](std::string id) { return "{" + id + "}"; }},
      {"urn", [](std::string id) { return "urn:uuid:" + id; }},
  };
  for (const auto& [label, spell] : spellings) {
    SCOPED_TRACE(label);
    // Each spelling gets its own store and ready document, so the guest added for one is not there
    // for the next.
    test::TempDir temp;
    auto store = test::openTestStore(temp, "relay");
    test::ReadyRelay ready = test::readyRelay(*store);
    const json::Value& home = (*at(&ready.document, {"singBox", "inbound", "users"})->array())[0];
    // The uuid field holds a reference, so the identity is looked up in the secrets. It is
    // respelled into a string of its own before the list grows, because push_back may move the
    // users and leave home dangling.
    const std::string respelled = spell(*ready.secrets.at(*home.find("uuid")->string()).string());
    // The guest gets a reference of its own and a different text. Comparing either would find no
    // duplicate; only the value of the identity gives it away.
    at(&ready.document, {"singBox", "inbound", "users"})->array()->push_back(user(ready.secrets, "guest", respelled));
    auto result = store->revisions().validate(ready.document, ready.secrets);
    EXPECT_EQ(codeOf(result), "sharedIdentity");
    EXPECT_EQ(messageOf(result), "每个 user 必须使用不同的 UUID。");
  }
}

TEST(ValidateRelay, ForwardingServerAndPorts) {
  // Stores the text as a new secret and points the token field at it, so these rows test the
  // value's length. The cleared token below empties the field itself and is reported as missing,
  // not as invalid.
  auto token = [](std::string value) {
    return [value](json::Value& document, json::Object& secrets) {
      refer(document, secrets, {"frps", "auth", "token"}, value);
    };
  };
  std::vector<RelayCase> cases = {
      {"bind port as text", set({"frps", "bindPort"}, R"("7000")"), "invalidPort", "端口须为 1–65535。"},
      {"token of 31", token(std::string(31, 'x')), "invalidSecret", "frp auth.token 须为 32–4096 字符。"},
      {"token of 32", token(std::string(32, 'x')), "", ""},
      {"token cleared", set({"frps", "auth", "token"}, R"("")"), "missingSecret", "请设置必需的连接凭据。"},
      {"frps key missing", set({"frps", "transport", "tls", "keyFile"}, R"("")"), "invalidCertificate",
       "请选择已经导入的 TLS 文件。"},
      {"no allowPorts", allow("[]"), "invalidFields", "frps.allowPorts 须为 1–32 项。"},
      {"allowPorts not a list", allow("{}"), "invalidFields", "frps.allowPorts 须为 1–32 项。"},
      {"allowPorts entry a number", allow("[18000]"), "invalidFields", "frps.allowPorts 项无效。"},
      {"single with start", allow(R"([{"single": 18000, "start": 1}])"), "invalidFields", fieldsMessage},
      {"start without end", allow(R"([{"start": 18000}])"), "invalidFields", fieldsMessage},
      {"single 0", allow(R"([{"single": 0}])"), "invalidPort", "端口须为 1–65535。"},
      {"start above end", allow(R"([{"start": 18999, "end": 18000}])"), "invalidPort",
       "frps.allowPorts 的 start 不能大于 end。"},
      {"overlapping entries", allow(R"([{"start": 18000, "end": 18999}, {"single": 18000}, {"start": 18000, "end": 18999}])"),
       "", ""},
      {"inbound on bind port", set({"frps", "bindPort"}, "443"), "portConflict",
       "inbound、frps.bindPort 与管理监听端口冲突。"},
      {"manager on bind port", set({"management", "port"}, "7000"), "portConflict",
       "inbound、frps.bindPort 与管理监听端口冲突。"},
      {"allowPorts around bind port", allow(R"([{"start": 18000, "end": 18999}, {"start": 6000, "end": 8000}])"),
       "portConflict", allowConflict},
      {"allowPorts holds the inbound", allow(R"([{"start": 18000, "end": 18999}, {"single": 443}])"), "portConflict",
       allowConflict},
      {"allowPorts holds the manager", allow(R"([{"start": 9000, "end": 18999}])"), "portConflict", allowConflict},
      {"loopback neighbours share a port", listenOn("127.0.0.1", "127.0.0.2", 9081), "", ""},
      {"IPv4 and IPv6 loopback", listenOn("127.0.0.1", "::1", 9081), "portConflict", managerConflict},
      {"same loopback address", listenOn("127.0.0.1", "127.0.0.1", 9081), "portConflict", managerConflict},
      {"mapped form of the same address", listenOn("::ffff:127.0.0.1", "127.0.0.1", 9081), "portConflict",
       managerConflict},
      {"wildcard inbound", listenOn("0.0.0.0", "127.0.0.1", 9081), "portConflict", managerConflict},
  };
  runCases(cases);
}

TEST(ValidateRelay, RouteRules) {
  // A range must lie within a single allowPorts entry. With 18000–18499 and 18500–18999 allowed,
  // 18000:18999 is refused although each of its ports is covered, while the same ports given as
  // two ranges pass. A leading plus sign is accepted, so +18000:+18999 passes, but +-5 is not a
  // number. An empty port list is refused even beside a valid range, and the last row shows that
  // checking goes on past a valid first rule.
  std::vector<RelayCase> cases = {
      {"no rules", rules("[]"), "invalidFields", "route.rules 须为 1–64 条。"},
      {"rules not a list", rules("{}"), "invalidFields", "route.rules 须为 1–64 条。"},
      {"rule with an extra key", rules(R"([{"auth_user": ["home"], "port": [7000], "action": "reject"}])"),
       "invalidFields", fieldsMessage},
      {"rule without auth_user", rules(R"([{"port": [7000]}])"), "invalidFields", fieldsMessage},
      {"empty auth_user", rules(R"([{"auth_user": [], "port": [7000]}])"), "invalidFields",
       "route rule 的 auth_user 无效。"},
      {"auth_user a text", rules(R"([{"auth_user": "home", "port": [7000]}])"), "invalidFields",
       "route rule 的 auth_user 无效。"},
      {"unknown user", rules(R"([{"auth_user": ["home", "guest"], "port": [7000]}])"), "unknownUser",
       "route rule 引用了不存在的 user。"},
      {"user name in another case", rules(R"([{"auth_user": ["Home"], "port": [7000]}])"), "unknownUser",
       "route rule 引用了不存在的 user。"},
      {"bind port always open", rules(R"([{"auth_user": ["app"], "port": [7000]}])"), "", ""},
      {"range past allowPorts", rules(R"([{"auth_user": ["app"], "port_range": ["18000:19000"]}])"),
       "unauthorizedPort", unauthorized},
      {"port outside", rules(R"([{"auth_user": ["app"], "port": [22]}])"), "unauthorizedPort", unauthorized},
      {"signed numbers", rules(R"([{"auth_user": ["app"], "port_range": ["+18000:+18999"]}])"), "", ""},
      {"ranges are not joined",
       both(allow(R"([{"start": 18000, "end": 18499}, {"start": 18500, "end": 18999}])"),
            rules(R"([{"auth_user": ["app"], "port_range": ["18000:18999"]}])")),
       "unauthorizedPort", unauthorized},
      {"each range inside one entry",
       both(allow(R"([{"start": 18000, "end": 18499}, {"start": 18500, "end": 18999}])"),
            rules(R"([{"auth_user": ["app"], "port_range": ["18000:18499", "18500:18999"], "port": [18600]}])")),
       "", ""},
      {"range 0:10", rules(R"([{"auth_user": ["app"], "port_range": ["0:10"]}])"), "invalidPort", rangeFormat},
      {"range 10:5", rules(R"([{"auth_user": ["app"], "port_range": ["10:5"]}])"), "invalidPort", rangeFormat},
      {"range 10", rules(R"([{"auth_user": ["app"], "port_range": ["10"]}])"), "invalidPort", rangeFormat},
      {"range a:b", rules(R"([{"auth_user": ["app"], "port_range": ["a:b"]}])"), "invalidPort", rangeFormat},
      {"range 1:2:3", rules(R"([{"auth_user": ["app"], "port_range": ["1:2:3"]}])"), "invalidPort", rangeFormat},
      {"range +-5:10", rules(R"([{"auth_user": ["app"], "port_range": ["+-5:10"]}])"), "invalidPort", rangeFormat},
      {"range end 65536", rules(R"([{"auth_user": ["app"], "port_range": ["18000:65536"]}])"), "invalidPort",
       rangeFormat},
      {"range as a number", rules(R"([{"auth_user": ["app"], "port_range": [18000]}])"), "invalidPort", rangeFormat},
      {"empty port list beside a valid range",
       rules(R"([{"auth_user": ["app"], "port": [], "port_range": ["18000:18999"]}])"), "invalidFields",
       "route rule 的 port 无效。"},
      {"empty port_range list", rules(R"([{"auth_user": ["app"], "port_range": []}])"), "invalidFields",
       "route rule 的 port_range 无效。"},
      {"port entry 0", rules(R"([{"auth_user": ["app"], "port": [0]}])"), "invalidPort", "端口须为 1–65535。"},
      {"neither port nor range", rules(R"([{"auth_user": ["app"]}])"), "invalidFields",
       "route rule 须包含 port 或 port_range。"},
      {"a bad later rule", rules(R"([{"auth_user": ["app"], "port": [7000]}, {"auth_user": ["app"], "port": [22]}])"),
       "unauthorizedPort", unauthorized},
  };
  runCases(cases);
}

TEST(ValidateRelay, PublicEntry) {
  // A public entry needs an administrator and an HTTPS manager before the relay rules are reached.
  auto withEntry = [](std::string entryListen, int entryPort, std::string inboundListen) {
    // Captured by value, because the edit runs after the call that made it has returned and its
    // parameters are gone.
    return [=](json::Value& document, json::Object&) {
      // These refer to strings inside the document. They stay valid below because only the
      // management object changes before they are copied.
      const std::string& certificate = *textAt(&document, {"singBox", "inbound", "tls", "certificate_path"});
      const std::string& key = *textAt(&document, {"singBox", "inbound", "tls", "key_path"});
      json::Object& management = *document.find("management")->object();
      management["https"] = true;
      // The manager reuses the pair imported for the inbound, since its files have to be imported
      // ones as well.
      management["certificateFile"] = certificate;
      management["keyFile"] = key;
      management["frontend"] = json::Object{{"listen", entryListen}, {"port", entryPort}};
      setAt(document, {"singBox", "inbound", "listen"}, inboundListen);
    };
  };
  const std::string entryConflict = "公网入口与 inbound、管理、frps 监听冲突。";
  std::vector<RelayCase> cases = {
      {"entry on the inbound port", withEntry("203.0.113.5", 443, "127.0.0.1"), "", ""},
      {"mapped loopback inbound", withEntry("203.0.113.5", 443, "::ffff:127.0.0.1"), "", ""},
      {"entry on another port", withEntry("203.0.113.5", 8443, "127.0.0.1"), "invalidFrontend",
       "公网入口端口须与 inbound.listen_port 一致。"},
      {"inbound on every address", withEntry("203.0.113.5", 443, "0.0.0.0"), "invalidFrontend",
       "启用公网入口时，inbound.listen 须为回环地址。"},
      {"entry on every address", withEntry("0.0.0.0", 443, "127.0.0.1"), "portConflict", entryConflict},
      {"entry on every IPv6 address", withEntry("::", 443, "::1"), "portConflict", entryConflict},
      {"manager on the shared port is refused before the entry",
       both(withEntry("203.0.113.5", 443, "127.0.0.1"),
            both(set({"management", "listen"}, R"("203.0.113.5")"), set({"management", "port"}, "443"))),
       "portConflict", managerConflict},
  };
  // The file stands for the administrator that a public entry requires; an empty object is enough
  // for these cases. It is written before the first row is validated.
  runCases(cases, [](Store& store) { test::writeFile(store.dir().file("admin.json"), "{}"); });
}

TEST(ValidateRelay, AllowPortsAndRuleRangesKeepTheirOrder) {
  // Out of order and with 9 given twice, so sorting, merging or dropping duplicates would each
  // show up in the result.
  json::Value entries = test::parseJSON(R"([{"single": 9}, {"start": 3, "end": 5}, {"single": 9}])");
  auto ranges = allowPorts(&entries);
  ASSERT_TRUE(ranges);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(ranges->size(), 3u);
  // A start–end entry keeps both bounds, 3 and 5, and its place between the two singles.
  EXPECT_EQ((*ranges)[1].start, 3);
  EXPECT_EQ((*ranges)[1].end, 5);
  EXPECT_EQ((*ranges)[2].start, 9);

  // port_range is written before port here, yet the result is 5, 6 and then 10–20: single ports
  // come first whatever the order of the keys, and each list keeps its own order.
  auto opened = ruleRanges(test::parseJSON(R"({"auth_user": ["a"], "port_range": ["10:20"], "port": [5, 6]})"));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 3u);
  EXPECT_EQ((*opened)[0].start, 5);
  EXPECT_EQ((*opened)[1].start, 6);
  // The text 10:20 is split into two numbers, both of them part of the range.
  EXPECT_EQ((*opened)[2].start, 10);
  EXPECT_EQ((*opened)[2].end, 20);
}

}  // namespace
}  // namespace tavrin
