/*
 * Supplies each role's blank document and checks a saved one against it. The blank doubles as the
 * schema: its keys are required at each nested object, except under `management`, which has key
 * lists of its own. Loading returns the blank while no document exists; otherwise version, shape,
 * management keys and stored secrets are checked in that order, and the first refusal ends the
 * load.
 */
#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "store/file_status.hpp"
#include "store/management.hpp"
#include "store/revisions.hpp"
#include "store/secrets.hpp"

namespace tavrin {
namespace {

// A name under the documentation domain: obviously a placeholder, never a real relay.
constexpr const char* placeholderHost = "relay.example.com";

// What both roles' documents share; the role gives its proxy settings, its forwarding side and
// where its manager listens by default.
json::Object blankFrame(json::Object singBox, std::string forwardKey, json::Object forward,
                        std::string_view managementListen, int managementPort) {
  using json::Array;
  using json::Object;
  // A key added here or in a role's blank becomes required of saved documents too, so ones stored
  // earlier are refused unless the key is made optional in checkDocumentShape. The schema version
  // must stay equal to the one load accepts.
  return Object{
      {"schemaVersion", 2},
      {"revision", 0},
      {"log", Object{{"level", "warn"}}},
      {"singBox", std::move(singBox)},
      {std::move(forwardKey), std::move(forward)},
      {"management", Object{{"listen", managementListen},
                            {"port", managementPort},
                            {"https", false},
                            {"allowedHosts", Array{"localhost", "127.0.0.1"}}}},
  };
}

json::Object relayBlank() {
  using json::Array;
  using json::Object;
  // The route rules and the frps settings below go together: "home" is matched with port 7000,
  // which is bindPort, and "app" with 18000:18999, the same range as allowPorts. Change them in
  // pairs.
  Object singBox{
      {"inbound", Object{{"type", "vless"},
                         {"tag", "proxy"},
                         {"listen", "0.0.0.0"},
                         {"listen_port", 443},
                         {"users", Array{Object{{"name", "home"}, {"uuid", ""}}, Object{{"name", "app"}, {"uuid", ""}}}},
                         {"tls", Object{{"enabled", true},
                                        {"server_name", placeholderHost},
                                        {"certificate_path", ""},
                                        {"key_path", ""}}}}},
      {"route", Object{{"rules", Array{Object{{"auth_user", Array{"home"}}, {"port", Array{7000}}},
                                       Object{{"auth_user", Array{"app"}}, {"port_range", Array{"18000:18999"}}}}}}},
  };
  Object frps{
      {"bindPort", 7000},
      {"auth", Object{{"token", ""}}},
      {"transport", Object{{"tls", Object{{"certFile", ""}, {"keyFile", ""}}}}},
      {"allowPorts", Array{Object{{"start", 18000}, {"end", 18999}}}},
  };
  return blankFrame(std::move(singBox), "frps", std::move(frps), "127.0.0.1", 9081);
}

json::Object connectorBlank() {
  using json::Array;
  using json::Object;
  Object singBox{
      {"inbound", Object{{"type", "socks"}, {"tag", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", 1080}}},
      {"outbound", Object{{"type", "vless"},
                          {"tag", "relay"},
                          {"server", placeholderHost},
                          {"server_port", 443},
                          {"uuid", ""},
                          {"tls", Object{{"enabled", true}, {"server_name", placeholderHost}, {"certificate", ""}}}}},
  };
  // serverPort is the bindPort of the relay's blank.
  Object frpc{
      {"user", "home"},
      {"serverAddr", "127.0.0.1"},
      {"serverPort", 7000},
      {"auth", Object{{"token", ""}}},
      {"transport", Object{{"tls", Object{{"serverName", "tavrin-frps"}, {"trustedCaFile", ""}}}}},
      {"proxies", Array{}},
  };
  return blankFrame(std::move(singBox), "frpc", std::move(frpc), "0.0.0.0", 9080);
}

// Both secret checks in load refuse with this code and a 409; only the message differs.
Error damagedRefusal(std::string message) { return Error::config("plainSecretDenied", std::move(message), 409); }

}  // namespace

json::Object Revisions::blank() const {
  // Built once per role with program integers, handed out as a decoded copy so numbers are number
  // text as in a document read from disk.
  static const json::Value relay = clone(relayBlank());
  static const json::Value connector = clone(connectorBlank());
  // Returns a copy of the object, so a caller that edits its blank does not change the shared one.
  return *(dir_.role == Role::relay ? relay : connector).object();
}

// Compares keys, not the types of plain values, and does not look inside arrays. The optional keys
// count for the outermost object only, as the recursive call passes none: publicHost is accepted
// at the top of a relay document but not inside singBox.
Result<void> checkShape(const json::Value* value, const json::Value& templ,
                        const std::vector<std::string_view>& optional) {
  // The template must be an object, since the pointer is used untested; the isObject test before
  // the recursion keeps that true.
  const json::Object* shape = templ.object();
  std::vector<std::string_view> keys;
  for (const auto& entry : *shape) keys.push_back(entry.first);
  std::vector<std::string_view> allowed = keys;
  allowed.insert(allowed.end(), optional.begin(), optional.end());
  if (auto ok = checkKeys(value, allowed, keys); !ok) return ok;
  for (const auto& [key, inner] : *shape) {
    // `management` has optional keys that the blank does not show, such as frontend, so load
    // checks it against the lists in management.cpp.
    if (key == "management" || !inner.isObject()) continue;
    // checkKeys has already required this key, so the lookup finds it.
    if (auto ok = checkShape(value->find(key), inner); !ok) return ok;
  }
  return {};
}

Result<void> Revisions::checkDocumentShape(const json::Value* document) const {
  // The relay's public host name came after the first documents were stored: absent, the share
  // links fall back on the proxy's TLS name.
  static const std::vector<std::string_view> relayOptional{"publicHost"};
  return checkShape(document, json::Value(blank()), dir_.role == Role::relay ? relayOptional : std::vector<std::string_view>{});
}

Result<json::Object> Revisions::load() const {
  const std::string path = dir_.document();
  if (!canExamine(path)) return blank();
  auto read = readJSON(path);
  if (!read) return fail(read.error());
  json::Value& document = *read;
  // Tested before the shape, so a document of version 3 is refused as unknownSchema and not for
  // whichever keys differ.
  auto version = intValue(document.find("schemaVersion"));
  if (!document.isObject() || version != 2) {
    return failConfig("unknownSchema", "配置版本不支持，禁止覆盖原文件。", 409);
  }
  if (auto ok = checkDocumentShape(&document); !ok) return fail(ok.error());
  if (auto ok = checkKeys(document.find("management"), managementKeys(), requiredManagementKeys()); !ok) {
    return fail(ok.error());
  }
  if (plainSecret(document)) return fail(damagedRefusal("普通配置只能保存机密引用，原文件已保留。"));
  if (dir_.role == Role::connector) {
    // Only the connector's document carries the CA as text. Searching for this part of the PEM
    // label also catches variants such as "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY".
    const std::string* ca = textAt(&document, {"singBox", "outbound", "tls", "certificate"});
    if (ca != nullptr && ca->find("PRIVATE KEY") != std::string::npos) {
      return fail(damagedRefusal("CA 字段不能包含私钥，原文件已保留。"));
    }
  }
  return std::move(*document.object());
}

}  // namespace tavrin
