// The page's two interface catalogs: every text the page asks for, in both languages.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "core/json.hpp"
#include "manager/i18n/embedded_catalogs.hpp"

namespace tavrin {
namespace {

// Dotted key -> text, for every leaf of a catalog; a leaf that is not a text is recorded as such.
void flatten(const json::Value& v, const std::string& prefix, std::map<std::string, std::string>& out) {
  // Recursion builds the key: the root's empty prefix adds no dot, so {"status": {"line": "x"}}
  // gives "status", then "status.line" with the text x. An object without members adds no entry.
  if (const json::Object* members = v.object()) {
    for (const auto& [key, member] : *members) flatten(member, prefix.empty() ? key : prefix + "." + key, out);
    return;
  }
  // An array, number, boolean or null ends up here too, whole, under its own key. The marker keeps
  // that key in the map, so the key comparison still sees it and the value check names it.
  out[prefix] = v.isString() ? *v.string() : "<not a text>";
}

// Returns a value, so it can only use EXPECT: a fatal ASSERT needs a void function. A failure is
// recorded and the caller goes on with whatever was read, perhaps an empty map, which is why each
// step below guards its own dereference.
std::map<std::string, std::string> catalog(const std::string& locale) {
  auto bytes = embeddedCatalog("i18n/" + locale + "/ui.json");
  EXPECT_TRUE(bytes) << locale;
  auto value = decodeJSON(bytes.value_or(""));
  EXPECT_TRUE(value && value->isObject()) << locale;
  std::map<std::string, std::string> flat;
  if (value) flatten(*value, "", flat);
  return flat;
}

// The result is a set, so a translation may reorder or repeat its placeholders: "{b} of {a}, {b}"
// gives a and b, just as "{a}, {b}" does. Only letters, digits and underscores count as a name, so
// "{}" and "{a b}" are plain text.
std::set<std::string> placeholders(const std::string& text) {
  static const std::regex kPlaceholder(R"(\{(\w+)\})");
  std::set<std::string> names;
  // Group 1 of the match is the name without its braces. The iterator points into `text`, so the
  // string has to outlive the loop, as the caller's reference does here.
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The groups and keys the page uses.
const std::map<std::string, std::vector<std::string>> kPageKeys = {
    {"common", {"none", "notConfigured", "notSet", "remove"}},
    {"confirm", {"apply", "recover", "reload", "restore"}},
    {"error", {"generic", "pemSize"}},
    {"field",
     {"allowedHosts", "authUUID", "connectorUUID", "encryptedPort", "endPort", "frontendListen", "frontendPort",
      "homeIP", "homeId", "homePort", "identityName", "listen", "localForward", "logLevel", "managementCert",
      "managementHTTPS", "managementKey", "managementListen", "managementPort", "port", "portRange", "registrationCA",
      "registrationCert", "registrationKey", "registrationPort", "registrationTLSName", "relayAddress",
      "relayControlPort", "relayPort", "relayServerPort", "ruleUsers", "serverCert", "serverKey", "serviceName",
      "startPort", "tlsServerName", "tokenHome", "tokenRelay", "trustedCA", "publicHost"}},
    {"home",
     {"addService", "frpNote", "frpTitle", "listNote", "listTitle", "managementNote", "servicesNote", "singboxNote"}},
    {"list", {"sep"}},
    {"log", {"error", "info", "warn"}},
    {"notice", {"applied", "exported", "reloaded", "signedIn", "signedOut", "tlsImported", "validated"}},
    {"overview",
     {"allowedPorts", "credential", "credentialSet", "entry", "homeAddress", "homeFlow", "homeManagement",
      "homeServices", "identities", "noPorts", "noServices", "registration", "relayFlow", "relayManagement",
      "relayServices"}},
    {"page",
     {"addIdentity", "addRule", "apply", "checks", "checksHint", "chooseFile", "connectorSubtitle", "docTitle",
      "editServices", "editTransport", "encrypted", "export", "fileType", "footer", "identitiesHint", "importHint",
      "importTLS", "importTitle", "loginField", "loginHint", "loginTitle", "maintenance", "newPassword", "pemCert",
      "pemKey", "recover", "recoveryHint", "recoveryTitle", "reload", "restore", "rulesHint", "rulesTitle", "save",
      "saveHint", "services", "setPassword", "setPasswordHint", "setPasswordTitle", "signIn", "signOut", "subtitle",
      "test", "theme", "transport", "validate", "webEntry"}},
    {"relay",
     {"addRange", "allowNote", "allowTitle", "frpNote", "frpTitle", "managementNote", "servicesNote", "singboxNote"}},
    {"secret", {"clear", "generateUUID", "keep", "keepUUID", "newUUID"}},
    {"share", {"code", "hide", "note", "show"}},
    {"status", {"applied", "line", "restartManager", "savedNotApplied"}},
    {"title", {"default", "home", "relay"}},
    {"tls", {"choose", "unavailable"}},
    {"traffic",
     {"connections", "down", "empty", "error", "hint", "inAll", "inactive", "line", "offline", "online", "onlineSince",
      "open", "opened", "refused", "relayClosed", "relayRefused", "relayTimeout", "relayTls", "relayUnreachable",
      "services", "since", "stopped", "title", "tunnel", "unavailable", "up", "users"}},
    {"desktop", {"quit", "confirmQuit", "stopped"}},
};

TEST(UiCatalogs, HoldTheSameTextsInBothLanguages) {
  const auto english = catalog("en");
  const auto chinese = catalog("zh-CN");
  // The page's keys are looked up in the English catalog alone. The loops after this one hold the
  // two catalogs to the same keys, and that carries the result over to Chinese.
  for (const auto& [group, keys] : kPageKeys) {
    for (const std::string& key : keys) {
      EXPECT_TRUE(english.contains(group + "." + key)) << "en lacks " << group << "." << key;
    }
  }
  for (const auto& [key, text] : english) {
    // Fatal, unlike the checks around it, because at(key) further down throws when the key is
    // absent.
    ASSERT_TRUE(chinese.contains(key)) << "zh-CN lacks " << key;
    EXPECT_NE(text, "<not a text>") << key;
    EXPECT_FALSE(text.empty()) << key;
    // The page fills the same values into either language.
    EXPECT_EQ(placeholders(text), placeholders(chinese.at(key))) << key;
  }
  // The other direction: a key found only in the Chinese catalog passes the loop above unseen.
  // With both loops passed, the two key sets are equal.
  for (const auto& [key, text] : chinese) {
    EXPECT_TRUE(english.contains(key)) << "en lacks " << key;
    EXPECT_NE(text, "<not a text>") << key;
  }
}

TEST(UiCatalogs, CarryTheTextsThePageQuotes) {
  const auto english = catalog("en");
  EXPECT_EQ(english.at("status.line"), "Desired revision {desired} · applied revision {applied} · {state}");
  EXPECT_EQ(english.at("error.pemSize"), "Choose a PEM file of at most 128 KiB.");
  EXPECT_EQ(english.at("desktop.quit"), "Quit Relay");
  EXPECT_EQ(english.at("list.sep"), ", ");
  // The login hint has to name the file that bootstrap writes and the figure 15 in either
  // language; the Admin tests pin the same file name and a token life of 900 seconds.
  for (const auto& flat : {english, catalog("zh-CN")}) {
    EXPECT_NE(flat.at("page.loginHint").find("bootstrap-token"), std::string::npos);
    EXPECT_NE(flat.at("page.loginHint").find("15"), std::string::npos);
    // The names are spelled out because comparing the languages with each other would still pass
    // if both had lost the same placeholder.
    EXPECT_EQ(placeholders(flat.at("status.line")), (std::set<std::string>{"applied", "desired", "state"}));
    EXPECT_EQ(placeholders(flat.at("notice.tlsImported")), std::set<std::string>{"file"});
    EXPECT_EQ(placeholders(flat.at("notice.validated")), std::set<std::string>{"revision"});
    EXPECT_EQ(placeholders(flat.at("confirm.recover")), std::set<std::string>{"revision"});
  }
}

}  // namespace
}  // namespace tavrin
