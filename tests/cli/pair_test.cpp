// The pair command, run as a new operator runs it: the real program, a certificate and key of
// their own, and a bundle folder whose two sides must load, validate and trust each other.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "core/host_port.hpp"
#include "core/json.hpp"
#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/paired_bundle.hpp"
#include "support/process.hpp"
#include "support/qr_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::readFile;

constexpr std::string_view kCreated = "Created relay/, connector/ and app.json in ";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A folder as the operator prepares it: their proxy certificate and key, and a private CA file.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(certificate_, test::tlsFixture().certificate);
    test::writeFile(key_, test::tlsFixture().pkcs8Key);
    test::writeFile(ca_, test::tlsFixture().otherCertificate);
  }

  // The program run from `workDir`, so that a relative --output is taken against it.
  test::ProcessResult pair(std::vector<std::string> args, const std::string& workDir = "") {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                  workDir.empty() ? temp_.path() : workDir,
                                  test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "pair"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProcess(argv);
  }
  std::vector<std::string> required(const std::string& output) const {
    return {"--host", "relay.example.net", "--tls-name", "proxy.example.net", "--certificate", certificate_,
            "--key", key_, "--output", output};
  }

  test::TempDir temp_;
  const std::string certificate_ = temp_ / "proxy.crt";
  const std::string key_ = temp_ / "proxy.key";
  const std::string ca_ = temp_ / "private-ca.crt";
};

// Names in a folder, marking folders with a trailing slash.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  }
  return names;
}

struct OpenedSide {
  std::unique_ptr<Store> store;
  json::Value document;  // as stored, with secret references
  json::Object secrets;
};

// A side of the bundle as the program that serves it would open it, validated as it stands.
OpenedSide openSide(const std::string& dir, const std::string& role) {
  OpenedSide side;
  auto store = NewStore(dir, role);
  EXPECT_TRUE(store) << store.error().text();
  if (!store) return side;
  side.store = std::move(*store);
  auto document = side.store->revisions().load();
  auto secrets = side.store->secrets().values();
  EXPECT_TRUE(document && secrets);
  if (!document || !secrets) return side;
  side.document = json::Value(std::move(*document));
  side.secrets = std::move(*secrets);
  auto valid = side.store->revisions().validate(side.document, side.secrets);
  EXPECT_TRUE(valid) << role << ": " << valid.error().text();
  return side;
}

// The secret value a field of the document refers to ("" when it refers to none).
std::string secretAt(const OpenedSide& side, std::initializer_list<std::string_view> path) {
  const std::string* reference = textAt(&side.document, path);
  if (reference == nullptr) return "";
  auto value = side.secrets.find(*reference);
  return value != side.secrets.end() && value->second.isString() ? *value->second.string() : "";
}

std::string userSecret(const OpenedSide& side, const std::string& name) {
  for (const json::Value& user : *at(&side.document, {"singBox", "inbound", "users"})->array()) {
    if (isText(user.find("name"), name)) {
      auto value = side.secrets.find(*user.find("uuid")->string());
      return value != side.secrets.end() ? *value->second.string() : "";
    }
  }
  return "";
}

// The document the pair command should have saved: the role's blank document with the listed
// changes, its secret fields holding the references the stored one has, at revision 1.
json::Value expectedDocument(const OpenedSide& side, const std::vector<std::pair<std::vector<std::string_view>, json::Value>>& changes) {
  json::Value expected(side.store->revisions().blank());
  auto copy = [&](std::initializer_list<std::string_view> path) { *at(&expected, path) = *at(&side.document, path); };
  if (side.store->dir().role == Role::relay) {
    for (std::size_t i = 0; i < 2; ++i) {
      (*at(&expected, {"singBox", "inbound", "users"})->array())[i] =
          (*at(&side.document, {"singBox", "inbound", "users"})->array())[i];
    }
    copy({"frps", "auth", "token"});
  } else {
    copy({"singBox", "outbound", "uuid"});
    copy({"frpc", "auth", "token"});
  }
  // A change may add a key the blank document lacks.
  for (const auto& [path, value] : changes) {
    json::Value* place = &expected;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) place = place->find(path[i]);
    (*place->object())[std::string(path.back())] = value;
  }
  *at(&expected, {"revision"}) = 1;
  return clone(expected);
}

const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex kToken("[A-Za-z0-9_-]{64}");

TEST_F(Pair, MakesTwoSidesThatLoadValidateAndShareTheirCredentials) {
  fs::create_directory(temp_ / "work");
  auto run = pair({"--host", "relay.example.net", "--tls-name", "proxy.example.net", "--certificate", certificate_,
                   "--key", key_, "--proxy-ca", ca_, "--port", "8443", "--output", "bundle"},
                  temp_ / "work");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string root = fs::canonical(temp_ / "work/bundle").string();
  EXPECT_EQ(firstLine(run.out), std::string(kCreated) + root);
  // The fixture's certificate names relay.example.com; a private CA was given.
  EXPECT_EQ(run.err, "warning: the proxy's certificate does not name proxy.example.net: the connector and the apps "
                     "will refuse it\n");

  EXPECT_EQ(entries(root), (std::set<std::string>{"relay/", "connector/", "app.json"}));
  EXPECT_EQ(entries(root + "/relay"),
            (std::set<std::string>{".lock", "relay.json", "revision.json", "secrets.json", "tls/"}));
  EXPECT_EQ(entries(root + "/relay/tls"), (std::set<std::string>{"proxy.crt", "proxy.key", "frps.crt", "frps.key"}));
  EXPECT_EQ(entries(root + "/connector"),
            (std::set<std::string>{".lock", "connector.json", "revision.json", "secrets.json", "tls/"}));
  EXPECT_EQ(entries(root + "/connector/tls"), (std::set<std::string>{"frps-ca.crt"}));
  for (std::string dir : {"", "/relay", "/relay/tls", "/connector", "/connector/tls"}) {
    EXPECT_EQ(test::fileMode(root + dir), 0700u) << dir;
  }
  for (std::string file : {"/app.json", "/relay/relay.json", "/relay/secrets.json", "/relay/tls/proxy.crt",
                                  "/relay/tls/proxy.key", "/relay/tls/frps.crt", "/relay/tls/frps.key",
                                  "/connector/connector.json", "/connector/secrets.json", "/connector/tls/frps-ca.crt"}) {
    EXPECT_EQ(test::fileMode(root + file), 0600u) << file;
  }
  EXPECT_EQ(readFile(root + "/relay/tls/proxy.crt"), test::tlsFixture().certificate);
  EXPECT_EQ(readFile(root + "/relay/tls/proxy.key"), test::tlsFixture().pkcs8Key);
  EXPECT_EQ(readFile(root + "/connector/tls/frps-ca.crt"), readFile(root + "/relay/tls/frps.crt"));

  OpenedSide relay = openSide(root + "/relay", "relay");
  OpenedSide connector = openSide(root + "/connector", "connector");
  ASSERT_TRUE(relay.store && connector.store);
  EXPECT_EQ(relay.store->dir().path, root + "/relay");

  const std::string home = userSecret(relay, "home");
  const std::string app = userSecret(relay, "app");
  const std::string token = secretAt(relay, {"frps", "auth", "token"});
  EXPECT_TRUE(std::regex_match(home, kUUIDv4)) << home;
  EXPECT_TRUE(std::regex_match(app, kUUIDv4)) << app;
  EXPECT_NE(home, app);
  EXPECT_TRUE(std::regex_match(token, kToken)) << token;
  EXPECT_EQ(secretAt(connector, {"singBox", "outbound", "uuid"}), home);
  EXPECT_EQ(secretAt(connector, {"frpc", "auth", "token"}), token);
  // No value is in the clear in either document: the fields hold references.
  for (const std::string& secret : {home, app, token}) {
    EXPECT_EQ(readFile(root + "/relay/relay.json").find(secret), std::string::npos);
    EXPECT_EQ(readFile(root + "/connector/connector.json").find(secret), std::string::npos);
  }

  const std::string ca = test::tlsFixture().otherCertificate;
  EXPECT_EQ(relay.document, expectedDocument(relay, {{{"singBox", "inbound", "listen_port"}, 8443},
                                                     {{"singBox", "inbound", "tls", "server_name"}, "proxy.example.net"},
                                                     {{"singBox", "inbound", "tls", "certificate_path"}, "tls/proxy.crt"},
                                                     {{"singBox", "inbound", "tls", "key_path"}, "tls/proxy.key"},
                                                     {{"frps", "transport", "tls", "certFile"}, "tls/frps.crt"},
                                                     {{"frps", "transport", "tls", "keyFile"}, "tls/frps.key"},
                                                     {{"publicHost"}, "relay.example.net"}}));
  EXPECT_EQ(connector.document,
            expectedDocument(connector, {{{"singBox", "outbound", "server"}, "relay.example.net"},
                                         {{"singBox", "outbound", "server_port"}, 8443},
                                         {{"singBox", "outbound", "tls", "server_name"}, "proxy.example.net"},
                                         {{"singBox", "outbound", "tls", "certificate"}, ca},
                                         {{"frpc", "transport", "tls", "trustedCaFile"}, "tls/frps-ca.crt"},
                                         {{"frpc", "proxies"},
                                          json::Array{json::Object{{"name", "jellyfin"},
                                                                   {"type", "tcp"},
                                                                   {"localIP", "192.168.50.10"},
                                                                   {"localPort", 8096},
                                                                   {"remotePort", 18096}}}}}));

  const std::string appText = readFile(root + "/app.json");
  EXPECT_TRUE(appText.starts_with("{\n  \"outbound\": {\n")) << appText;
  EXPECT_EQ(test::parseJSON(appText),
            clone(json::Object{
                {"outbound", json::Object{{"type", "vless"},
                                          {"tag", "relay"},
                                          {"server", "relay.example.net"},
                                          {"server_port", 8443},
                                          {"uuid", app},
                                          {"tls", json::Object{{"enabled", true},
                                                               {"server_name", "proxy.example.net"},
                                                               {"certificate", ca}}}}},
                {"proxies", json::Array{json::Object{{"name", "jellyfin"}, {"remotePort", 18096}}}}}));
}

TEST_F(Pair, WithoutAPrivateCAThePublicRootsAreTrustedAndEveryRunIsFresh) {
  ASSERT_EQ(pair(required(temp_ / "first")).exitCode, 0);
  // Made through a linked folder and "..": the bundle is where the folder was made, and the
  // printed path names it.
  fs::create_directories(temp_ / "elsewhere/linked");
  fs::create_directory_symlink(temp_ / "elsewhere/linked", temp_ / "link");
  auto second = pair(required("link/../second"));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(firstLine(second.out), std::string(kCreated) + fs::canonical(temp_ / "elsewhere/second").string());
  EXPECT_FALSE(fs::exists(temp_ / "second"));

  OpenedSide first = openSide(temp_ / "first/connector", "connector");
  ASSERT_TRUE(first.store);
  EXPECT_EQ(*textAt(&first.document, {"singBox", "outbound", "tls", "certificate"}), "");
  EXPECT_EQ(*intValue(at(&first.document, {"singBox", "outbound", "server_port"})), 443);
  auto app = readObj(temp_ / "first/app.json");
  ASSERT_TRUE(app);
  json::Value appDocument(std::move(*app));
  EXPECT_EQ(*at(&appDocument, {"outbound", "tls"}),
            clone(json::Object{{"enabled", true}, {"server_name", "proxy.example.net"}}));
  EXPECT_EQ(*intValue(at(&appDocument, {"outbound", "server_port"})), 443);

  OpenedSide other = openSide(temp_ / "elsewhere/second/connector", "connector");
  ASSERT_TRUE(other.store);
  for (auto path : {std::initializer_list<std::string_view>{"singBox", "outbound", "uuid"},
                    std::initializer_list<std::string_view>{"frpc", "auth", "token"}}) {
    EXPECT_NE(secretAt(first, path), secretAt(other, path));
  }
  EXPECT_NE(readFile(temp_ / "first/relay/tls/frps.key"), readFile(temp_ / "elsewhere/second/relay/tls/frps.key"));
}

// The end of the run: the app user's link on a line of its own, and its QR code for a terminal.
TEST_F(Pair, PrintsTheAppUsersLinkAndItsCode) {
  auto run = pair({"--host", "203.0.113.9", "--tls-name", "relay.example.com", "--certificate", certificate_, "--key",
                   key_, "--port", "8443", "--output", "bundle"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Share link of the app user");
  });
  ASSERT_LT(std::distance(header, lines.end()), static_cast<std::ptrdiff_t>(lines.size())) << run.out;
  ASSERT_GT(std::distance(header, lines.end()), 2) << run.out;
  OpenedSide relay = openSide(temp_ / "bundle/relay", "relay");
  ASSERT_TRUE(relay.store);
  const std::string link = *(header + 1);
  // The fixture's certificate is self-signed: its own fingerprint is the pin.
  EXPECT_TRUE(std::regex_match(link, std::regex("vless://" + userSecret(relay, "app") +
                                                "@203\\.0\\.113\\.9:8443\\?encryption=none&security=tls"
                                                "&sni=relay\\.example\\.com&type=tcp&pcs=[0-9A-F]{64}#app")))
      << link;
  auto code = run.out.substr(run.out.find(link) + link.size() + 1);
  if (test::qrReadersInstalled()) {
    EXPECT_EQ(test::readQrSvg(test::terminalPicture(code)), link);
  }
  // Nothing but the code follows the link.
  EXPECT_EQ(code.find_first_not_of(" \n\u2580\u2584\u2588"), std::string::npos);
}

// The lines of standard output from `first` up to the share link's header.
std::string servicesPart(const std::string& out) {
  const std::size_t from = out.find("With the link below");
  const std::size_t to = out.find("Share link of the app user");
  return from == std::string::npos || to == std::string::npos ? "" : out.substr(from, to - from);
}

TEST_F(Pair, TakesTheHomeServicesAndSaysWhereTheAppReachesEach) {
  struct Case {
    const char* label;
    std::vector<std::string> services;
    json::Array proxies;  // the connector's, in the order given
    std::string said;     // what pair says of them
  };
  auto proxy = [](const char* name, const char* host, int port, int remote) {
    return json::Object{{"name", name}, {"type", "tcp"}, {"localIP", host}, {"localPort", port}, {"remotePort", remote}};
  };
  const std::string head = "With the link below imported, the app reaches each home service at this address:\n";
  const std::vector<Case> cases{
      {"none: the example", {}, {proxy("jellyfin", "192.168.50.10", 8096, 18096)},
       head + "  jellyfin: 127.0.0.1:18096 (at home 192.168.50.10:8096)\n"},
      {"one, its remote port chosen from its own", {"media=192.168.1.5:8096"},
       {proxy("media", "192.168.1.5", 8096, 18096)}, head + "  media: 127.0.0.1:18096 (at home 192.168.1.5:8096)\n"},
      // A chosen port steps past one given later on the line, and past one chosen before it.
      {"several",
       {"web=nas.lan:80", "files=192.168.1.6:5080", "v6=[fd00::5]:443", "admin=192.168.1.7:8080:18080"},
       {proxy("web", "nas.lan", 80, 18081), proxy("files", "192.168.1.6", 5080, 18082),
        proxy("v6", "fd00::5", 443, 18443), proxy("admin", "192.168.1.7", 8080, 18080)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = temp_ / "out";
    fs::remove_all(out);
    std::vector<std::string> args = required(out);
    for (const std::string& service : c.services) args.insert(args.end(), {"--service", service});
    auto run = pair(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    OpenedSide connector = openSide(out + "/connector", "connector");
    ASSERT_TRUE(connector.store);
    EXPECT_EQ(*at(&connector.document, {"frpc", "proxies"}), clone(c.proxies));
    json::Array appProxies;
    std::string said = head;
    for (const json::Value& p : c.proxies) {
      appProxies.push_back(json::Object{{"name", *p.find("name")->string()}, {"remotePort", *intValue(p.find("remotePort"))}});
      said += "  " + *p.find("name")->string() + ": 127.0.0.1:" + std::to_string(*intValue(p.find("remotePort")));
      said += " (at home " + joinHostPort(*p.find("localIP")->string(), static_cast<std::uint16_t>(*intValue(p.find("localPort")))) + ")\n";
    }
    if (!c.said.empty()) {
      EXPECT_EQ(said, c.said);
    }
    EXPECT_EQ(servicesPart(run.out), said) << run.out;
    json::Value app = test::parseJSON(readFile(out + "/app.json"));
    EXPECT_EQ(*at(&app, {"proxies"}), clone(json::Value(std::move(appProxies))));
  }
}

TEST_F(Pair, RefusesAServiceItCannotServeBeforeMakingAnything) {
  struct Case {
    std::vector<std::string> services;
    std::string error;  // after `invalid value "<last service>" for flag -service: `
  };
  const std::string form = "want NAME=HOST:PORT or NAME=HOST:PORT:REMOTEPORT (an IPv6 host in brackets)";
  const std::string range = ", the ports the relay opens for the app";
  std::vector<std::string> tooMany;
  for (int i = 0; i < 33; ++i) tooMany.push_back("s" + std::to_string(i) + "=192.168.1.5:" + std::to_string(1000 + i));
  const std::vector<Case> cases{
      {{"media"}, form},
      {{"=192.168.1.5:80"}, form},
      {{"media=192.168.1.5"}, form},
      {{"media=[fd00::5:80"}, form},
      {{"media=fd00::5:80"}, form},
      {{"media=[fd00::5]80"}, form},
      {{"me dia=192.168.1.5:80"}, "service name \"me dia\" must be letters, digits, '.', '_' or '-'"},
      {{"media=:80"}, "\"\" is not a host"},
      {{"media=192.168.1.5:0"}, "\"0\" is not a port"},
      {{"media=192.168.1.5:70000"}, "\"70000\" is not a port"},
      {{"media=192.168.1.5:80:7000"}, "remote port \"7000\" is not one of 18000-18999" + range},
      {{"media=192.168.1.5:80:19000"}, "remote port \"19000\" is not one of 18000-18999" + range},
      {{"media=192.168.1.5:80:x"}, "remote port \"x\" is not one of 18000-18999" + range},
      {{"media=192.168.1.5:80", "media=192.168.1.6:81"}, "service \"media\" is given twice"},
      {{"a=192.168.1.5:80:18100", "b=192.168.1.6:81:18100"}, "remote port 18100 is taken by service \"a\""},
      {tooMany, "at most 32 services"},
  };
  const std::string out = temp_ / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.services.back());
    std::vector<std::string> args = required(out);
    for (const std::string& service : c.services) args.insert(args.end(), {"--service", service});
    auto run = pair(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("invalid value \"" + c.services.back() + "\" for flag -service: " + c.error + "\n"))
        << run.err;
    EXPECT_NE(run.err.find("Usage of tavrin-relay pair:"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
  }
}

// pair and check say what the connector or an app would refuse about the proxy's certificate,
// with the system's authorities (SSL_CERT_FILE) standing in for a phone's.
TEST_F(Pair, WarnsOfAProxyCertificateTheConnectorOrTheAppsWouldRefuse) {
  const test::TestCerts& certs = test::testCerts();
  const std::string wrongName =
      "warning: the proxy's certificate does not name other.test: the connector and the apps will refuse it\n";
  struct Case {
    const char* label;
    std::string certificate, key, tlsName;
    bool proxyCA;
    std::string pairWarnings, checkWarnings;
  };
  const std::vector<Case> cases{
      // Signed by a CA the system trusts, for the name: nothing to say.
      {"trusted chain for its name", certs.serverCert, certs.serverKey, "relay.test", false, "", ""},
      {"trusted chain for another name", certs.serverCert, certs.serverKey, "other.test", false, wrongName, wrongName},
      {"self-signed without a CA", certs.otherCert, certs.otherKey, "relay.test", false,
       "warning: no public authority vouches for the proxy's certificate, and no --proxy-ca was given: the connector "
       "will refuse it\n",
       "warning: no public authority vouches for the proxy's certificate: the connector takes it only when it trusts "
       "its CA (pair's --proxy-ca)\n"},
      {"self-signed with its CA given", certs.otherCert, certs.otherKey, "relay.test", true, "",
       "warning: no public authority vouches for the proxy's certificate: the connector takes it only when it trusts "
       "its CA (pair's --proxy-ca)\n"},
  };
  const std::map<std::string, std::string> systemRoots{{"SSL_CERT_FILE", certs.caFile}, {"SSL_CERT_DIR", temp_.path()}};
  const std::string out = temp_ / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out);
    std::vector<std::string> argv{test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "pair", "--host", "relay.test",
                                  "--tls-name", c.tlsName, "--certificate", c.certificate, "--key", c.key,
                                  "--output", out};
    if (c.proxyCA) argv.insert(argv.end(), {"--proxy-ca", c.certificate});
    auto paired = test::runProcess(argv, systemRoots);
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_EQ(paired.err, c.pairWarnings);
    auto checked = test::runProcess({test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "check", "--config-dir",
                                     out + "/relay"},
                                    systemRoots);
    ASSERT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_EQ(checked.out, "Revision 1 passed sing-box and frps checks.\n");
    EXPECT_EQ(checked.err, c.checkWarnings);
  }
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// Seconds from now to an ASN.1 time (negative when it is past).
long secondsFromNow(const ASN1_TIME* when) {
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, when);
  return days * 86400L + seconds;
}

TEST_F(Pair, TheForwardingServerIdentityIsTrustedByTheConnectorForItsName) {
  ASSERT_EQ(pair(required(temp_ / "bundle")).exitCode, 0);
  const std::string certificatePEM = readFile(temp_ / "bundle/relay/tls/frps.crt");
  const std::string keyPEM = readFile(temp_ / "bundle/relay/tls/frps.key");
  EXPECT_TRUE(keyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n")) << keyPEM.substr(0, 40);
  X509Ptr certificate = parseCertificate(certificatePEM);
  ASSERT_TRUE(certificate);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())),
                                                   BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);

  // Self-signed, a CA, for server authentication, a year long with an hour of slack before now.
  EXPECT_EQ(X509_check_issued(certificate.get(), certificate.get()), X509_V_OK);
  EXPECT_EQ(X509_check_ca(certificate.get()), 1);
  EXPECT_EQ(X509_get_key_usage(certificate.get()) & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(certificate.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  const long notBefore = secondsFromNow(X509_get0_notBefore(certificate.get()));
  const long notAfter = secondsFromNow(X509_get0_notAfter(certificate.get()));
  EXPECT_GE(notBefore, -3600 - 120);
  EXPECT_LE(notBefore, -3600 + 120);
  EXPECT_GE(notAfter, 365L * 86400 - 120);
  EXPECT_LE(notAfter, 366L * 86400 + 120);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr), BN_free);
  ASSERT_TRUE(serial);
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  EXPECT_FALSE(BN_is_negative(serial.get()));

  // Names: the common name and one DNS name, both the name the connector checks.
  OpenedSide connector = openSide(temp_ / "bundle/connector", "connector");
  ASSERT_TRUE(connector.store);
  const std::string serverName = *textAt(&connector.document, {"frpc", "transport", "tls", "serverName"});
  EXPECT_EQ(serverName, "tavrin-frps");
  char commonName[64] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, commonName, sizeof commonName);
  EXPECT_EQ(std::string(commonName), serverName);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* only = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(only->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(only->d.dNSName))), serverName);
  GENERAL_NAMES_free(names);

  // What the forwarding client does: the relay's certificate verified against the connector's
  // trusted file, for a TLS server of the connector's server name.
  X509Ptr trusted = parseCertificate(readFile(
      connector.store->dir().file(*textAt(&connector.document, {"frpc", "transport", "tls", "trustedCaFile"}))));
  ASSERT_TRUE(trusted);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(roots.get(), trusted.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(check.get(), roots.get(), certificate.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(check.get()), serverName.c_str(), serverName.size());
  EXPECT_EQ(X509_verify_cert(check.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
}

// The bundle the other tests start from, made in-process: both sides become plans that the
// engines' own readers accept, the forwarding identity and the copied proxy files included.
TEST(PairedBundle, BothSidesMakePlansTheEnginesAccept) {
  test::TempDir temp;
  test::PairedBundle bundle = test::pairInto(temp.path(), {.host = "127.0.0.1", .port = 8443});
  EXPECT_EQ(bundle.root, temp / "bundle");
  EXPECT_TRUE(fs::is_regular_file(bundle.appFile));
  for (auto [dir, role] : {std::pair{bundle.relayDir, "relay"}, std::pair{bundle.connectorDir, "connector"}}) {
    OpenedSide side = openSide(dir, role);
    ASSERT_TRUE(side.store);
    auto plan = side.store->plan(side.document, side.secrets);
    ASSERT_TRUE(plan) << role << ": " << plan.error().text();
    EXPECT_EQ(roleName(plan->role), role);
  }
  EXPECT_THROW(test::pairInto(temp.path()), std::runtime_error);
}

// What a refused run leaves at the output folder.
enum class Left { nothing, emptyFolder, untouched };

TEST_F(Pair, RefusalsSayWhyAndLeaveOnlyWhatWasWritten) {
  const std::string out = temp_ / "out";
  const std::string missing = temp_ / "missing.pem";
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = required(out);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto without = [&](const std::string& flag) {
    std::vector<std::string> args = required(out);
    auto found = std::find(args.begin(), args.end(), flag);
    args.erase(found, found + 2);
    return args;
  };
  const std::string requiredError = "Operation failed: --host, --tls-name, --certificate and --key are required\n";
  auto unreadable = [](const std::string& path, const std::string& reason) {
    return "Operation failed: read " + path + ": " + reason + "\n";
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    bool usage;         // the flag help is printed, with `error` somewhere in standard error
    std::string error;  // otherwise standard error is exactly this line
    Left left;
  };
  const std::vector<Case> cases{
      {"no host", without("--host"), 1, true, requiredError, Left::nothing},
      {"no TLS name", without("--tls-name"), 1, true, requiredError, Left::nothing},
      {"no certificate", without("--certificate"), 1, true, requiredError, Left::nothing},
      {"no key", without("--key"), 1, true, requiredError, Left::nothing},
      {"empty host", with({"--host", ""}), 1, true, requiredError, Left::nothing},
      {"unknown flag", with({"--user", "x"}), 2, true, "flag provided but not defined: -user\n", Left::nothing},
      {"port not a number", with({"--port", "https"}), 2, true, "invalid value \"https\" for flag -port", Left::nothing},
      {"help", {"-h"}, 0, true, "public proxy port (default 443)", Left::nothing},
      // The folder is made before anything is read, so an existing one is refused first, even
      // when every file named is missing too.
      {"existing output", with({"--certificate", missing, "--key", missing}), 1, false,
       "Operation failed: create " + out + ": File exists\n", Left::untouched},
      {"empty output", with({"--output", ""}), 1, false, "Operation failed: create : No such file or directory\n",
       Left::nothing},
      {"output parent missing", required(out + "/deeper"), 1, false,
       "Operation failed: create " + out + "/deeper: No such file or directory\n", Left::nothing},
      {"unreadable certificate", with({"--certificate", missing}), 1, false,
       unreadable(missing, "No such file or directory"), Left::emptyFolder},
      {"certificate is a folder", with({"--certificate", temp_.path()}), 1, false,
       unreadable(temp_.path(), "Is a directory"), Left::emptyFolder},
      {"unreadable key", with({"--key", missing}), 1, false, unreadable(missing, "No such file or directory"),
       Left::emptyFolder},
      {"unreadable CA", with({"--proxy-ca", missing}), 1, false, unreadable(missing, "No such file or directory"),
       Left::emptyFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out);
    if (c.left == Left::untouched) {
      fs::create_directory(out);
      test::writeFile(out + "/earlier-bundle", "kept");
    }
    auto run = pair(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.usage) {
      EXPECT_NE(run.err.find("Usage of tavrin-relay pair:"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.error);
    }
    EXPECT_FALSE(fs::exists(temp_ / "secrets"));
    switch (c.left) {
      case Left::nothing:
        EXPECT_FALSE(fs::exists(out));
        break;
      case Left::emptyFolder:
        EXPECT_TRUE(fs::is_directory(out));
        EXPECT_TRUE(fs::is_empty(out));
        break;
      case Left::untouched:
        EXPECT_EQ(entries(out), (std::set<std::string>{"earlier-bundle"}));
        EXPECT_EQ(readFile(out + "/earlier-bundle"), "kept");
        break;
    }
  }
}

// A port the relay refuses stops the run at the relay's save, with the store's reason: the relay
// side keeps its TLS files but has no document, and nothing of the connector or app is made.
TEST_F(Pair, ARefusedSaveStopsTheRunWithTheStoresReason) {
  std::vector<std::string> args = required(temp_ / "out");
  args.insert(args.end(), {"--port", "70000"});
  auto run = pair(args);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.err.starts_with("invalidPort: ")) << run.err;
  EXPECT_EQ(entries(temp_ / "out"), (std::set<std::string>{"relay/"}));
  EXPECT_FALSE(fs::exists(temp_ / "out/relay/relay.json"));
  EXPECT_EQ(entries(temp_ / "out/relay/tls"), (std::set<std::string>{"proxy.crt", "proxy.key", "frps.crt", "frps.key"}));
}

}  // namespace
}  // namespace tavrin
