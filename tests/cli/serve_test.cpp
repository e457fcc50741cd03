// The serve command through the real program, each case in a network namespace of its own: what a
// first run explains, the loopback recovery, the engines of the applied revision, the public TLS
// entry on a non-loopback address, and how the process ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "frontend/tls_peer.hpp"
#include "manager/auth/admin.hpp"
#include "manager/http_client.hpp"
#include "runtime/relay_plan.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/loopback.hpp"
#include "support/paired_bundle.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/v2ray.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::parseJSON;
using test::setAt;

constexpr const char* kRecoveryLine =
    "Configuration unavailable; using authenticated loopback recovery. Original files preserved.\n";
constexpr const char* kBootstrapHint =
    "Read local bootstrap-token in the private config directory to sign in (15 minute expiry).\n";
constexpr const char* kNothingApplied =
    "No applied revision yet; components stay stopped until a saved revision is applied.\n";
constexpr int kRecoveryPort = 9081;  // the blank document's manager port
const std::string kPassword = "correct horse battery staple";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The program served: the native build's, or with TAVRIN_WINDOWS_RELAY set (to the Windows build's
// tavrin-relay.exe, and TAVRIN_WINE_RUN to scripts/wine-run) that program under wine, with a wine
// prefix of its own in `folder`, so that its sockets are made in this test's namespace.
const char* windowsRelay() { return std::getenv("TAVRIN_WINDOWS_RELAY"); }

std::vector<std::string> servedProgram(const fs::path& folder) {
  if (windowsRelay() == nullptr) return {test::builtProgram("cmd/tavrin-relay/tavrin-relay")};
  const char* wineRun = std::getenv("TAVRIN_WINE_RUN");
  return {wineRun != nullptr ? wineRun : "", "--own-prefix", folder / "wine", windowsRelay()};
}

// `serve` of one state directory, its standard output and error in one log file.
class Served {
 public:
  Served(const std::string& dir, const std::string& logPath, bool desktopChild = false,
         const std::vector<std::string>& flags = {})
      : logPath_(logPath), process_(argv(dir, logPath, desktopChild, flags), logPath) {}

  std::string log() const { return fs::exists(logPath_) ? test::readFile(logPath_) : ""; }
  // Whether the log holds `text` within the limit (and while the process runs).
  bool printed(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return log().find(text) != std::string::npos || !process_.running(); }, limit) &&
           log().find(text) != std::string::npos;
  }
  test::BackgroundProcess& process() { return process_; }

  // Sends the signal; the process must end with exit code 0 within 5 seconds. Windows knows no
  // SIGTERM (wine ends the program at once on it): there the console's Ctrl-C, SIGINT, stands in.
  void expectStopsOn(int signal) {
    if (windowsRelay() != nullptr) signal = SIGINT;
    ASSERT_TRUE(process_.running()) << log();
    ::kill(process_.pid(), signal);
    ASSERT_TRUE(process_.waitForExit(5000)) << "still running 5 s after signal " << signal << "\n" << log();
    EXPECT_EQ(process_.exitCode(), 0) << log();
  }

 private:
  static std::vector<std::string> argv(const std::string& dir, const std::string& logPath, bool desktopChild,
                                       const std::vector<std::string>& flags) {
    std::vector<std::string> args = servedProgram(fs::path(logPath).parent_path());
    args.insert(args.end(), {"serve", "--config-dir", dir});
    if (desktopChild) args.push_back("--desktop-child");
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }
  std::string logPath_;
  test::BackgroundProcess process_;
};

json::Value runState(const std::string& dir) {
  const std::string file = dir + "/runtime.json";
  return fs::exists(file) ? parseJSON(test::readFile(file)) : json::Value();
}

json::Value bothComponents(const std::string& state) {
  return json::Object{{"frps", state}, {"sing-box", state}};
}

bool componentsAre(const std::string& dir, const std::string& state) {
  const json::Value recorded = runState(dir);
  const json::Value* components = recorded.find("components");
  return components != nullptr && *components == bothComponents(state);
}

bool listening(const std::string& address, int port) { return test::TcpClient(address, port, 1).connected(); }

// What a TLS client naming `serverName` (none when empty) met on address:port.
struct TlsVisit {
  bool handshake = false;
  std::string certificate;  // PEM of the server's certificate
  std::string reply;        // what came back for `request`
};

TlsVisit visitTls(const std::string& address, int port, const std::string& serverName, const std::string& request = "") {
  TlsVisit visit;
  test::TcpClient socket(address, port);
  if (!socket.connected()) return visit;
  auto client = test::TlsPeer::client(serverName);
  visit.handshake = client.handshake(socket.fd());
  if (!visit.handshake) return visit;
  visit.certificate = client.peerCertificate();
  if (request.empty() || !client.write(socket.fd(), request)) return visit;
  // The page ends with its closing tag; every read gives up after the socket's time limit.
  while (visit.reply.find("</html>") == std::string::npos) {
    auto more = client.read(socket.fd());
    if (!more) break;
    visit.reply += *more;
  }
  return visit;
}

std::string pageRequest(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The requests the page makes: same origin, JSON, and once signed in the cookie and CSRF token.
struct PageClient {
  int port;
  bool tls;
  std::string cookie;
  std::string csrf;

  test::Answer post(const std::string& target, const json::Value& body) const {
    test::Call call{"POST", target,
                    {{"Origin", std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port)},
                     {"Content-Type", "application/json"}},
                    encodeCompact(body, false).value()};
    if (!cookie.empty()) {
      call.headers.emplace_back("Cookie", cookie);
      call.headers.emplace_back("X-CSRF-Token", csrf);
    }
    return test::fetch(port, call, tls);
  }
  test::Answer get(const std::string& target) const {
    test::Call call{"GET", target, {{"Cookie", cookie}}, std::nullopt};
    return test::fetch(port, call, tls);
  }
  bool signIn(const std::string& password) {
    test::Answer answer = post("/api/login", json::Object{{"password", password}});
    const json::Value body = answer.json();
    const json::Value* token = body.find("csrfToken");
    if (answer.status != 200 || token == nullptr || !token->isString()) return false;
    const std::string setCookie = answer.header("set-cookie");
    cookie = setCookie.substr(0, setCookie.find(';'));
    csrf = *token->string();
    return true;
  }
};

std::int64_t revisionOf(const json::Object& document) {
  return intValue(json::Value(document).find("revision")).value_or(-1);
}

// The names of the files that were added, removed or changed; the contents stay out of the test's
// log, since a state directory holds secrets.
std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : before) {
    auto now = after.find(name);
    if (now == after.end() || now->second != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : after) {
    if (!before.contains(name)) names.push_back(name);
  }
  return names;
}

// The status command's answer for a state directory; an empty object when it failed.
json::Value statusOf(const std::string& dir) {
  test::ProcessResult status =
      test::runProcess({test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "status", "--config-dir", dir}, {}, 20);
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  return status.exitCode == 0 ? parseJSON(status.out) : json::Value(json::Object{});
}

// One key of an answer; null when it is absent.
json::Value keyOf(const json::Value& answer, const std::string& key) {
  const json::Value* value = answer.find(key);
  return value ? *value : json::Value();
}

std::string bootstrapToken(const std::string& dir) {
  const std::string token = test::readFile(dir + "/bootstrap-token");
  return token.substr(0, token.find('\n'));
}

// The port a running serve printed in its manager line.
int managerPortIn(const std::string& log) {
  const std::string head = "Tavrin relay manager: http://127.0.0.1:";
  const std::size_t at = log.find(head);
  return at == std::string::npos ? 0 : std::stoi(log.substr(at + head.size()));
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread: the namespace is the thread's, and the programs started later inherit it.
    if (std::string why = test::enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << "serve tests: " << why;
    // The desktop child's session marker stays in this test's folder.
    fs::create_directory(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
  }

  // A relay made by the pair command, its engines moved onto `ports` and its manager onto
  // `managerPort`, saved as the next revision the way the page saves it.
  std::unique_ptr<Store> pairedRelay(const test::RelayPorts& ports, int managerPort,
                                     const std::function<void(const Store&, json::Value&)>& change = {}) {
    bundle_ = test::pairInto(temp_.path());
    auto store = NewStore(bundle_.relayDir, "relay").value();
    json::Object stored = store->revisions().load().value();
    json::Value document(stored);
    test::placeRelay(document, ports);
    setAt(document, {"management", "port"}, managerPort);
    if (change) change(*store, document);
    auto saved = store->revisions().save(document, revisionOf(stored), json::Value());
    EXPECT_TRUE(saved) << saved.error().text();
    return store;
  }

  std::string appUser() const {
    json::Value app = parseJSON(test::readFile(bundle_.appFile));
    return *textAt(&app, {"outbound", "uuid"});
  }

  test::TempDir temp_;
  test::PairedBundle bundle_;
};

// A free port none of the others took (they were released again, so the system may hand one out twice).
int portBeside(const test::RelayPorts& ports, std::initializer_list<int> taken = {}) {
  for (;;) {
    int port = test::freePort();
    bool clash = port == ports.proxy || port == ports.control || port == ports.remote ||
                 std::find(taken.begin(), taken.end(), port) != taken.end();
    if (!clash) return port;
  }
}

TEST_F(ServeTest, FirstRunExplainsItselfAndStopsOnInterrupt) {
  const std::string dir = temp_ / "state";  // not there yet
  Served serve(dir, temp_ / "serve.log");
  ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();

  // Every line a new user needs, in order, and no recovery: a missing document is the blank one.
  EXPECT_NE(serve.log().find(std::string("Tavrin relay manager: http://127.0.0.1:9081\n") + kBootstrapHint),
            std::string::npos)
      << serve.log();
  EXPECT_EQ(serve.log().find(kRecoveryLine), std::string::npos) << serve.log();
  EXPECT_FALSE(test::readFile(dir + "/bootstrap-token").empty());
  const json::Value state = runState(dir);
  EXPECT_EQ(*state.find("components"), bothComponents("inactive")) << encodeJSON(state).value();
  EXPECT_TRUE(state.find("revision")->isNull());

  test::Answer page = test::fetch(kRecoveryPort, test::Call{});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("</html>"), std::string::npos);

  serve.expectStopsOn(SIGINT);
  EXPECT_FALSE(listening("127.0.0.1", kRecoveryPort));
}

TEST_F(ServeTest, RecoveryOnLoopbackOnlyWhenTheDocumentCannotBeUsedAndTheFilesStayAsTheyWere) {
  bundle_ = test::pairInto(temp_.path());
  const std::string document = test::readFile(bundle_.relayDir + "/relay.json");
  const std::string secrets = test::readFile(bundle_.relayDir + "/secrets.json");
  auto withManagement = [&](std::function<void(json::Value&)> change) {
    json::Value edited = parseJSON(document);
    change(edited);
    return encodeJSON(edited).value();
  };
  const int ownPort = 9182;

  struct Case {
    const char* name;
    std::string document;
    std::string secrets;
    bool recovery;
    int managerPort;
  };
  const Case cases[] = {
      {"damaged document", document.substr(0, document.size() / 2), secrets, true, kRecoveryPort},
      {"public entry without HTTPS",
       withManagement([](json::Value& d) {
         setAt(d, {"management", "frontend"}, json::Object{{"listen", test::kPrivateAddress}, {"port", 443}});
         setAt(d, {"management", "port"}, 9182);
       }),
       secrets, true, kRecoveryPort},
      {"manager beyond loopback, broken secrets",
       withManagement([](json::Value& d) {
         setAt(d, {"management", "listen"}, "0.0.0.0");
         setAt(d, {"management", "port"}, 9182);
       }),
       "{broken", true, kRecoveryPort},
      {"loopback manager, broken secrets",
       withManagement([](json::Value& d) { setAt(d, {"management", "port"}, 9182); }), "{broken", false, ownPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(bundle_.relayDir + "/relay.json", c.document);
    test::writeFile(bundle_.relayDir + "/secrets.json", c.secrets);
    const auto before = test::snapshot(bundle_.relayDir);
    {
      Served serve(bundle_.relayDir, temp_ / "serve.log");
      ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
      const std::string manager = "Tavrin relay manager: http://127.0.0.1:" + std::to_string(c.managerPort) + "\n";
      EXPECT_NE(serve.log().find(c.recovery ? kRecoveryLine + manager : manager), std::string::npos) << serve.log();
      EXPECT_EQ(serve.log().find(kRecoveryLine) != std::string::npos, c.recovery) << serve.log();
      EXPECT_EQ(test::fetch(c.managerPort, test::Call{}).status, 200);
      serve.expectStopsOn(SIGTERM);
    }
    // Every file that was there is there byte for byte; serve only added its own run files.
    const auto after = test::snapshot(bundle_.relayDir);
    for (const auto& [name, bytes] : before) {
      auto kept = after.find(name);
      ASSERT_NE(kept, after.end()) << name << " is gone";
      EXPECT_EQ(kept->second, bytes) << name << " changed";
    }
    fs::remove(bundle_.relayDir + "/runtime.json");
  }
}

TEST_F(ServeTest, AppliedRevisionStartsAgainOnTheNextRunAndFailsWhenItNoLongerPlans) {
  const test::RelayPorts ports = test::freeRelayPorts();
  const int managerPort = portBeside(ports);
  auto store = pairedRelay(ports, managerPort);
  const std::int64_t revision = revisionOf(store->revisions().load().value());

  // The first run has nothing applied; an apply from the page starts the engines in this process.
  {
    Served serve(bundle_.relayDir, temp_ / "first.log");
    ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
    EXPECT_TRUE(componentsAre(bundle_.relayDir, "inactive"));
    PageClient page{managerPort, false, "", ""};
    ASSERT_TRUE(page.signIn(bootstrapToken(bundle_.relayDir)));
    test::Answer applied = page.post("/api/apply", json::Object{{"expectedRevision", revision}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_TRUE(componentsAre(bundle_.relayDir, "active"));
    EXPECT_TRUE(listening("127.0.0.1", ports.proxy));
    EXPECT_TRUE(listening("127.0.0.1", ports.control));

    serve.expectStopsOn(SIGTERM);
    for (int port : {managerPort, ports.proxy, ports.control}) EXPECT_FALSE(listening("127.0.0.1", port)) << port;
  }

  // The next run starts the applied revision by itself: its proxy engine answers TLS.
  {
    Served serve(bundle_.relayDir, temp_ / "second.log");
    ASSERT_TRUE(serve.printed("Started components for applied revision " + std::to_string(revision) + ".\n"))
        << serve.log();
    EXPECT_TRUE(componentsAre(bundle_.relayDir, "active"));
    EXPECT_TRUE(sameJSON(*runState(bundle_.relayDir).find("revision"), revision));
    TlsVisit proxy = visitTls("127.0.0.1", ports.proxy, bundle_.proxyName);
    EXPECT_TRUE(proxy.handshake);
    EXPECT_EQ(proxy.certificate, test::tlsFixture().certificate);
  }

  // An applied revision that no longer yields a plan leaves the components failed, the manager up.
  const std::string lastGood = bundle_.relayDir + "/last-good.json";
  json::Value applied = parseJSON(test::readFile(lastGood));
  setAt(applied, {"singBox", "inbound", "listen_port"}, 0);
  test::writeFile(lastGood, encodeJSON(applied).value());
  Served serve(bundle_.relayDir, temp_ / "third.log");
  ASSERT_TRUE(serve.printed("applied revision is no longer valid: ")) << serve.log();
  EXPECT_TRUE(eventually([&] { return componentsAre(bundle_.relayDir, "failed"); }))
      << encodeJSON(runState(bundle_.relayDir)).value();
  EXPECT_FALSE(listening("127.0.0.1", ports.proxy));
  EXPECT_EQ(test::fetch(managerPort, test::Call{}).status, 200);
}

// The public entry on the proxy's port of the private address; the manager serves HTTPS with a
// certificate of its own (the forwarding server's, imported again), so the two are told apart.
class PublicEntryTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    echo_ = std::make_unique<test::EchoServer>();  // inside the namespace
    ports_ = test::freeRelayPorts();
    ports_.remote = echo_->port();  // the one port the app user may reach (and held, so unique)
    managerPort_ = portBeside(ports_);
    store_ = pairedRelay(ports_, managerPort_, [this](const Store& store, json::Value& document) {
      ASSERT_TRUE(Admin(store.dir().path).setPassword(json::Value(kPassword)));
      managerCertificate_ = test::readFile(store.dir().path + "/tls/frps.crt");
      const std::string key = test::readFile(store.dir().path + "/tls/frps.key");
      setAt(document, {"management"},
            json::Object{{"listen", "127.0.0.1"},
                         {"port", managerPort_},
                         {"https", true},
                         {"allowedHosts", json::Array{"127.0.0.1", test::kPrivateAddress}},
                         {"certificateFile", test::importPEM(store, "certificate", managerCertificate_)},
                         {"keyFile", test::importPEM(store, "privateKey", key)},
                         {"frontend", json::Object{{"listen", test::kPrivateAddress}, {"port", ports_.proxy}}}});
    });
    entry_ = std::string(test::kPrivateAddress) + ":" + std::to_string(ports_.proxy);
  }

  // Signs in to the manager with the password and applies the saved revision, as the page does.
  test::Answer applyLatest() {
    PageClient page{managerPort_, true, "", ""};
    if (!page.signIn(kPassword)) return {};
    return page.post("/api/apply", json::Object{{"expectedRevision", revisionOf(store_->revisions().load().value())}});
  }

  std::unique_ptr<test::EchoServer> echo_;
  test::RelayPorts ports_;
  int managerPort_ = 0;
  std::unique_ptr<Store> store_;
  std::string managerCertificate_;
  std::string entry_;
};

TEST_F(PublicEntryTest, RoutesByServerNameToTheProxyEngineOrTheManager) {
  Served serve(bundle_.relayDir, temp_ / "serve.log");
  ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
  EXPECT_NE(serve.log().find("Tavrin relay manager: https://127.0.0.1:" + std::to_string(managerPort_) + "\n"),
            std::string::npos)
      << serve.log();
  // The entry listens once the start of the applied revision (none here) is done, just after.
  EXPECT_TRUE(serve.printed("Public TLS entry: " + entry_ +
                            " (SNI of the applied proxy.serverName -> sing-box, other TLS -> manager)\n"))
      << serve.log();

  // Not TLS: closed without a word.
  {
    test::TcpClient plain(test::kPrivateAddress, ports_.proxy);
    ASSERT_TRUE(plain.send(pageRequest(entry_)));
    bool ended = false;
    EXPECT_EQ(plain.readToEnd(&ended), "");
    EXPECT_TRUE(ended);
  }
  // Any other name, or none, reaches the manager's page over its own certificate; so does the
  // proxy's name while nothing is applied, since only an applied revision names the proxy.
  for (const std::string name : {"", "manager.example.net", "relay.example.com"}) {
    SCOPED_TRACE("server name '" + name + "'");
    TlsVisit manager = visitTls(test::kPrivateAddress, ports_.proxy, name, pageRequest(entry_));
    ASSERT_TRUE(manager.handshake);
    EXPECT_EQ(manager.certificate, managerCertificate_);
    EXPECT_TRUE(manager.reply.starts_with("HTTP/1.1 200 ")) << manager.reply.substr(0, 200);
    EXPECT_NE(manager.reply.find("</html>"), std::string::npos);
  }

  test::Answer applied = applyLatest();
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The proxy's name in other letters reaches the proxy engine; other names still the manager.
  TlsVisit proxy = visitTls(test::kPrivateAddress, ports_.proxy, "RELAY.Example.COM");
  ASSERT_TRUE(proxy.handshake);
  EXPECT_EQ(proxy.certificate, test::tlsFixture().certificate);
  EXPECT_EQ(visitTls(test::kPrivateAddress, ports_.proxy, "").certificate, managerCertificate_);

  // A revision whose forwarding server cannot listen fails to start, and the way back fails too
  // (the running revision's certificate file is gone): the proxy engine is stopped, and its name
  // is closed while the manager still answers.
  test::TcpListener control;
  json::Object stored = store_->revisions().load().value();
  json::Value failing(stored);
  test::placeRelay(failing, {ports_.proxy, control.port(), ports_.remote});
  setAt(failing, {"singBox", "inbound", "tls", "certificate_path"},
        test::importPEM(*store_, "certificate", test::tlsFixture().certificate + "\n"));
  ASSERT_TRUE(store_->revisions().save(failing, revisionOf(stored), json::Value()));
  fs::remove(bundle_.relayDir + "/tls/proxy.crt");
  EXPECT_EQ(applyLatest().code(), "applyFailed");
  EXPECT_TRUE(componentsAre(bundle_.relayDir, "inactive")) << encodeJSON(runState(bundle_.relayDir)).value();
  EXPECT_FALSE(visitTls(test::kPrivateAddress, ports_.proxy, bundle_.proxyName).handshake);
  EXPECT_EQ(visitTls(test::kPrivateAddress, ports_.proxy, "manager.example.net").certificate, managerCertificate_);
}

TEST_F(PublicEntryTest, AVlessClientReachesALoopbackServiceThroughTheEntry) {
  if (test::v2rayBinary().empty()) GTEST_SKIP() << "v2ray is not installed";
  Served serve(bundle_.relayDir, temp_ / "serve.log");
  ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
  test::Answer applied = applyLatest();
  ASSERT_EQ(applied.status, 200) << applied.body;

  // v2ray as the app, naming the proxy in other letters; the entry never decrypts, so the proxy
  // engine's certificate is what v2ray checks.
  const int socksPort = portBeside(ports_, {managerPort_});
  auto app = test::startV2RayClient(
      socksPort, {test::kPrivateAddress, ports_.proxy, appUser(), "Relay.EXAMPLE.com", temp_ / "proxy.crt"});
  ASSERT_TRUE(app->ready()) << app->output();
  test::TcpClient through(socksPort);
  ASSERT_EQ(through.socksConnect("127.0.0.1", echo_->port()), 0) << app->output();
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(through.send(bytes));
  EXPECT_EQ(through.read(bytes.size()), bytes) << app->output();
  EXPECT_EQ(echo_->accepted(), 1);
}

// Turning the entry on: the saved revision puts the proxy on loopback behind the entry, while the
// revision applied before has its proxy on the entry's very port. The restarted manager keeps that
// revision serving (the connector stays online) and says what to do; applying the saved revision
// starts the entry right away, with no second restart.
TEST_F(PublicEntryTest, TurningTheEntryOnKeepsTheAppliedRevisionServingUntilTheApply) {
  const json::Object withEntry = store_->revisions().load().value();
  json::Value before(withEntry);
  before.object()->at("management").object()->erase("frontend");
  setAt(before, {"singBox", "inbound", "listen"}, test::kPrivateAddress);
  auto applied = store_->revisions().save(before, revisionOf(withEntry), json::Value());
  ASSERT_TRUE(applied) << applied.error().text();
  test::writeFile(bundle_.relayDir + "/last-good.json", encodeJSON(json::Value(*applied)).value());
  json::Value again(withEntry);
  setAt(again, {"revision"}, revisionOf(*applied));
  ASSERT_TRUE(store_->revisions().save(again, revisionOf(*applied), json::Value()));

  Served serve(bundle_.relayDir, temp_ / "serve.log");
  ASSERT_TRUE(serve.printed("Started components for applied revision " + std::to_string(revisionOf(*applied)) + ".\n"))
      << serve.log();
  ASSERT_TRUE(serve.printed("; manager and components keep running\n")) << serve.log();
  EXPECT_NE(serve.log().find("public TLS entry " + entry_ + " unavailable: "), std::string::npos) << serve.log();
  EXPECT_NE(serve.log().find("(the applied revision's proxy listens on " + entry_ +
                             "; apply the saved revision, whose proxy listens on loopback, and the entry starts "
                             "right after it)"),
            std::string::npos)
      << serve.log();
  EXPECT_TRUE(componentsAre(bundle_.relayDir, "active")) << encodeJSON(runState(bundle_.relayDir)).value();
  TlsVisit old = visitTls(test::kPrivateAddress, ports_.proxy, bundle_.proxyName);
  ASSERT_TRUE(old.handshake) << "the applied revision's proxy no longer serves";
  EXPECT_EQ(old.certificate, test::tlsFixture().certificate);

  test::Answer now = applyLatest();
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_NE(serve.log().find("Public TLS entry: " + entry_ + " "), std::string::npos) << serve.log();
  EXPECT_EQ(visitTls(test::kPrivateAddress, ports_.proxy, "manager.example.net").certificate, managerCertificate_);
  TlsVisit proxy = visitTls(test::kPrivateAddress, ports_.proxy, bundle_.proxyName);
  ASSERT_TRUE(proxy.handshake);
  EXPECT_EQ(proxy.certificate, test::tlsFixture().certificate);
  EXPECT_TRUE(listening("127.0.0.1", ports_.proxy)) << "the proxy moved to loopback behind the entry";
}

TEST_F(PublicEntryTest, APortAlreadyTakenLeavesTheManagerRunning) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(ports_.proxy));
  ::inet_pton(AF_INET, test::kPrivateAddress, &address.sin_addr);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 4), 0);

  Served serve(bundle_.relayDir, temp_ / "serve.log");
  ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
  // The entry tries its port once the start of the applied revision (none here) is done.
  ASSERT_TRUE(serve.printed("; manager and components keep running\n")) << serve.log();
  const std::string log = serve.log();
  const std::size_t line = log.find("public TLS entry " + entry_ + " unavailable: ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("; manager and components keep running\n", line), std::string::npos) << log;
  EXPECT_EQ(log.find("Public TLS entry: "), std::string::npos) << log;
  test::Answer page = test::fetch(managerPort_, test::Call{}, true);
  EXPECT_EQ(page.status, 200);
  serve.expectStopsOn(SIGTERM);
  ::close(taken);
}

TEST_F(ServeTest, OneDesktopChildPerDirectoryAndItsRecordGoesWithIt) {
  const std::string dir = temp_ / "state";
  Served child(dir, temp_ / "child.log", true);
  ASSERT_TRUE(child.printed(kNothingApplied)) << child.log();
  ASSERT_TRUE(fs::exists(dir + "/desktop.json"));
  const std::string log = child.log();
  const std::string head = "Tavrin relay manager: http://127.0.0.1:";
  ASSERT_NE(log.find(head), std::string::npos) << log;
  const int port = std::stoi(log.substr(log.find(head) + head.size()));
  EXPECT_NE(port, kRecoveryPort);  // a child asks the system for a port
  EXPECT_TRUE(listening("127.0.0.1", port));

  const auto started = std::chrono::steady_clock::now();
  test::ProcessResult second = test::runProcess(
      {test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "serve", "--config-dir", dir, "--desktop-child"}, {}, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_TRUE((second.err + second.out).starts_with("Operation failed: desktop instance already running: "))
      << second.out << second.err;
  EXPECT_TRUE(fs::exists(dir + "/desktop.json"));

  child.expectStopsOn(SIGINT);
  EXPECT_FALSE(fs::exists(dir + "/desktop.json"));
  EXPECT_FALSE(listening("127.0.0.1", port));

  // A desktop record that cannot be written ends the child after its manager started: with the
  // error, and with everything it started taken down in order.
  fs::create_directories(dir + "/desktop.json/in-the-way");
  test::ProcessResult unwritable = test::runProcess(
      {test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "serve", "--config-dir", dir, "--desktop-child"}, {}, 20);
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_NE(unwritable.err.find("Operation failed: "), std::string::npos) << unwritable.err;
  EXPECT_EQ(unwritable.err.find("runtime error"), std::string::npos) << unwritable.err;
  EXPECT_EQ(unwritable.err.find("Sanitizer"), std::string::npos) << unwritable.err;
}

// While one serve runs on a directory a second one, plain or desktop child, ends at once and
// writes nothing; status believes the report only while its writer lives, so after kill -9 it
// says the components stopped, and the next serve starts as if nothing had held the directory.
TEST_F(ServeTest, OneServePerDirectoryAndStatusBelievesOnlyALiveOne) {
  const test::RelayPorts ports = test::freeRelayPorts();
  const int managerPort = portBeside(ports);
  auto store = pairedRelay(ports, managerPort);
  const std::int64_t revision = revisionOf(store->revisions().load().value());
  const std::string dir = bundle_.relayDir;

  auto first = std::make_unique<Served>(dir, temp_ / "first.log");
  ASSERT_TRUE(first->printed(kNothingApplied)) << first->log();
  PageClient page{managerPort, false, "", ""};
  ASSERT_TRUE(page.signIn(bootstrapToken(dir)));
  test::Answer applied = page.post("/api/apply", json::Object{{"expectedRevision", revision}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // serve's runtime counts what an apply cut (nothing ran before this one).
  EXPECT_TRUE(sameJSON(keyOf(applied.json(), "cutConnections"), json::Value(std::int64_t{0}))) << applied.body;
  ASSERT_TRUE(componentsAre(dir, "active"));

  const auto before = test::snapshot(dir);
  const std::string running =
      "serve already running for " + store->dir().path + " (pid " + std::to_string(first->process().pid()) + ")";
  for (bool desktopChild : {false, true}) {
    SCOPED_TRACE(desktopChild ? "desktop child" : "plain serve");
    std::vector<std::string> args{test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "serve", "--config-dir", dir};
    if (desktopChild) args.push_back("--desktop-child");
    const auto started = std::chrono::steady_clock::now();
    test::ProcessResult second = test::runProcess(args, {}, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Operation failed: " + running + "\n");
    // Nothing changed but the desktop lock file a child takes first (empty, and only ever locked).
    auto after = test::snapshot(dir);
    after.erase(".desktop-lock");
    EXPECT_EQ(changedFiles(before, after), std::vector<std::string>{});
  }
  json::Value shown = statusOf(dir);
  EXPECT_EQ(keyOf(shown, "components"), bothComponents("active")) << encodeJSON(shown).value();
  EXPECT_TRUE(listening("127.0.0.1", ports.proxy));

  ::kill(first->process().pid(), SIGKILL);
  ASSERT_TRUE(first->process().waitForExit(5000));
  first.reset();
  ASSERT_TRUE(componentsAre(dir, "active")) << "the dead process's report stays as it was";
  shown = statusOf(dir);
  EXPECT_EQ(keyOf(shown, "components"), bothComponents("stopped")) << encodeJSON(shown).value();
  EXPECT_EQ(keyOf(shown, "savedIsApplied"), json::Value(true));

  Served next(dir, temp_ / "next.log");
  ASSERT_TRUE(next.printed("Started components for applied revision " + std::to_string(revision) + ".\n"))
      << next.log();
  EXPECT_EQ(keyOf(statusOf(dir), "components"), bothComponents("active"));
}

// A last-good.json cut short: serve names it and says the applied revision cannot start (not that
// nothing was applied), records the components as failed and leaves the file as it is; status
// shows the damage.
TEST_F(ServeTest, ADamagedLastGoodIsNamedKeptAndShownInTheStatus) {
  bundle_ = test::pairInto(temp_.path());
  const std::string dir = bundle_.relayDir;
  const std::string cut = test::readFile(dir + "/relay.json").substr(0, 100);
  test::writeFile(dir + "/last-good.json", cut);
  test::writeFile(dir + "/status.json", R"({"appliedRevision": 1, "error": null, "appliedAt": 1700000000})");

  Served serve(dir, temp_ / "serve.log");
  const std::string file = NewStore(dir, "relay").value()->dir().file("last-good.json");
  ASSERT_TRUE(serve.printed("applied revision cannot be started: " + file + " is damaged; the file is left as it is\n"))
      << serve.log();
  EXPECT_TRUE(eventually([&] { return componentsAre(dir, "failed"); })) << encodeJSON(runState(dir)).value();
  EXPECT_EQ(serve.log().find(kNothingApplied), std::string::npos) << serve.log();
  EXPECT_EQ(test::readFile(dir + "/last-good.json"), cut);

  const json::Value shown = statusOf(dir);
  EXPECT_EQ(keyOf(shown, "lastGoodDamaged"), json::Value(true)) << encodeJSON(shown).value();
  EXPECT_EQ(keyOf(shown, "components"), bothComponents("failed"));
}

// A desktop child runs its manager on loopback HTTP whatever the saved settings say; that override
// is no change of the settings, so a paired document applies there, while a saved change of them
// still asks for a restart first.
TEST_F(ServeTest, ADesktopChildAppliesAPairedDocumentAndStillSeesASavedManagementChange) {
  const test::RelayPorts ports = test::freeRelayPorts();
  const int managerPort = portBeside(ports);
  auto store = pairedRelay(ports, managerPort);
  Served child(bundle_.relayDir, temp_ / "child.log", true);
  ASSERT_TRUE(child.printed(kNothingApplied)) << child.log();
  PageClient page{managerPortIn(child.log()), false, "", ""};
  ASSERT_NE(page.port, managerPort);
  ASSERT_TRUE(page.signIn(bootstrapToken(bundle_.relayDir)));

  test::Answer status = page.get("/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(keyOf(status.json(), "managementRestartRequired"), json::Value(false)) << status.body;
  json::Object saved = store->revisions().load().value();
  test::Answer applied = page.post("/api/apply", json::Object{{"expectedRevision", revisionOf(saved)}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(componentsAre(bundle_.relayDir, "active"));

  json::Value moved(saved);
  setAt(moved, {"management", "port"}, portBeside(ports, {managerPort}));
  ASSERT_TRUE(store->revisions().save(moved, revisionOf(saved), json::Value()));
  status = page.get("/api/status");
  EXPECT_EQ(keyOf(status.json(), "managementRestartRequired"), json::Value(true)) << status.body;
  test::Answer refused = page.post("/api/apply", json::Object{{"expectedRevision", revisionOf(saved) + 1}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code(), "managementRestartRequired");
}

// Prometheus's configuration: one job scraping `target` every second.
std::string prometheusConfig(const std::string& target) {
  return "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n  - job_name: tavrin\n"
         "    static_configs:\n      - targets: ['" + target + "']\n";
}

// The value of an instant query's one sample on Prometheus's HTTP API at `port`; nothing until
// there is one.
std::optional<std::string> queried(int port, const std::string& query) {
  std::string escaped;
  for (unsigned char c : query) {
    if (std::isalnum(c) != 0 || c == '_') {
      escaped += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  test::Answer answer = test::fetch(port, test::Call{"GET", "/api/v1/query?query=" + escaped, {}, std::nullopt});
  if (answer.status != 200) return std::nullopt;
  const json::Value body = answer.json();
  const json::Value* result = at(&body, {"data", "result"});
  if (result == nullptr || !result->isArray() || result->array()->size() != 1) return std::nullopt;
  const json::Value* value = (*result->array())[0].find("value");
  if (value == nullptr || !value->isArray() || value->array()->size() != 2) return std::nullopt;
  const std::string* text = (*value->array())[1].string();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// serve --metrics on loopback, scraped by Debian's Prometheus: its API answers the app user's
// byte counters with the bytes the app moved through the relay, and promtool finds nothing to
// fault in the text. The endpoint answers /metrics alone and keeps the manager's header limit.
TEST_F(ServeTest, PrometheusScrapesTheBytesAUserMoved) {
  const std::string prometheus = "/usr/bin/prometheus";
  const std::string promtool = "/usr/bin/promtool";
  if (!fs::exists(prometheus) || !fs::exists(promtool)) GTEST_SKIP() << "Debian's prometheus is not installed";
  if (test::v2rayBinary().empty()) GTEST_SKIP() << "v2ray is not installed";
  test::EchoServer echo;
  test::RelayPorts ports = test::freeRelayPorts();
  ports.remote = echo.port();  // the one port the app user may reach
  const int managerPort = portBeside(ports);
  const int metricsPort = portBeside(ports, {managerPort});
  const int prometheusPort = portBeside(ports, {managerPort, metricsPort});
  auto store = pairedRelay(ports, managerPort);
  const std::string metricsAt = "127.0.0.1:" + std::to_string(metricsPort);

  Served serve(bundle_.relayDir, temp_ / "serve.log", false, {"--metrics", metricsAt});
  ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
  EXPECT_NE(serve.log().find("Metrics: http://" + metricsAt + "/metrics\n"), std::string::npos) << serve.log();
  PageClient page{managerPort, false, "", ""};
  ASSERT_TRUE(page.signIn(bootstrapToken(bundle_.relayDir)));
  test::Answer applied =
      page.post("/api/apply", json::Object{{"expectedRevision", revisionOf(store->revisions().load().value())}});
  ASSERT_EQ(applied.status, 200) << applied.body;

  // The app moves its bytes through the relay: 200000 up, the same echoed down.
  const int socksPort = portBeside(ports, {managerPort, metricsPort, prometheusPort});
  auto app = test::startV2RayClient(socksPort, {"127.0.0.1", ports.proxy, appUser(), bundle_.proxyName, temp_ / "proxy.crt"});
  ASSERT_TRUE(app->ready()) << app->output();
  {
    test::TcpClient through(socksPort);
    ASSERT_EQ(through.socksConnect("127.0.0.1", echo.port()), 0) << app->output();
    const std::string bytes(200000, 'b');
    ASSERT_TRUE(through.send(bytes));
    ASSERT_EQ(through.read(bytes.size()).size(), bytes.size()) << app->output();
  }

  // The endpoint itself: the text, and nothing but /metrics.
  struct Case {
    std::string name;
    test::Call call;
    int status;
  };
  const std::vector<Case> cases{
      {"the metrics", test::Call{"GET", "/metrics", {}, std::nullopt}, 200},
      {"another path", test::Call{"GET", "/", {}, std::nullopt}, 404},
      {"another method", test::Call{"POST", "/metrics", {}, std::string()}, 405},
  };
  for (const Case& c : cases) EXPECT_EQ(test::fetch(metricsPort, c.call).status, c.status) << c.name;
  {
    // A header over the manager's limit is not answered: the connection ends.
    test::TcpClient raw(metricsPort);
    raw.send("GET /metrics HTTP/1.1\r\nHost: " + metricsAt + "\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n");
    bool ended = false;
    EXPECT_EQ(raw.readToEnd(&ended), "");
    EXPECT_TRUE(ended);
  }
  test::Answer metrics = test::fetch(metricsPort, test::Call{"GET", "/metrics", {}, std::nullopt});
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("tavrin_proxy_user_refused_total{user=\"home\"} 0\n"), std::string::npos) << metrics.body;
  // The relay's own tunnel: no connector has logged in to it.
  EXPECT_NE(metrics.body.find("\ntavrin_tunnel_up 0\n"), std::string::npos) << metrics.body;
  const test::ProcessResult check = test::runProcess({promtool, "check", "metrics"}, {}, 30, metrics.body);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "") << metrics.body;

  // The app has its bytes back before the relay has counted the last of them and noted the
  // connection's end: the scrape below must see the counts settled.
  EXPECT_TRUE(eventually([&] {
    const std::string body = test::fetch(metricsPort, test::Call{"GET", "/metrics", {}, std::nullopt}).body;
    return body.find("tavrin_proxy_user_connections_open{user=\"app\"} 0\n") != std::string::npos;
  }));

  // Prometheus on loopback with storage of its own; the query answers once a scrape is in.
  const fs::path promDir = temp_ / "prometheus";
  fs::create_directories(promDir);
  test::writeFile(promDir / "prometheus.yml", prometheusConfig(metricsAt));
  test::BackgroundProcess scraper({prometheus, "--config.file=" + (promDir / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (promDir / "data").string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                                  promDir / "prometheus.log");
  std::optional<std::string> up, down;
  EXPECT_TRUE(eventually([&] {
    up = queried(prometheusPort, R"(tavrin_proxy_user_bytes_total{user="app",direction="up"})");
    down = queried(prometheusPort, R"(tavrin_proxy_user_bytes_total{user="app",direction="down"})");
    return up && down;
  }, 30s)) << test::readFile(promDir / "prometheus.log");
  EXPECT_EQ(up.value_or(""), "200000");
  EXPECT_EQ(down.value_or(""), "200000");
  scraper.stop();
  serve.expectStopsOn(SIGTERM);
}

// /healthz on the metrics listener, for a monitor without a session: 503 while the engines are
// stopped (nothing applied yet), 200 once they run, each component's state named either way.
TEST_F(ServeTest, TheHealthCheckSaysWhetherTheEnginesRun) {
  test::RelayPorts ports = test::freeRelayPorts();
  const int managerPort = portBeside(ports);
  const int metricsPort = portBeside(ports, {managerPort});
  auto store = pairedRelay(ports, managerPort);
  Served serve(bundle_.relayDir, temp_ / "serve.log", false, {"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(serve.printed(kNothingApplied)) << serve.log();
  const test::Call health{"GET", "/healthz", {}, std::nullopt};

  test::Answer stopped = test::fetch(metricsPort, health);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.header("content-type"), "application/json");
  EXPECT_EQ(stopped.body, "{\"components\":{\"frps\":\"inactive\",\"sing-box\":\"inactive\"},\"healthy\":false}\n");

  PageClient page{managerPort, false, "", ""};
  ASSERT_TRUE(page.signIn(bootstrapToken(bundle_.relayDir)));
  test::Answer applied =
      page.post("/api/apply", json::Object{{"expectedRevision", revisionOf(store->revisions().load().value())}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  test::Answer running = test::fetch(metricsPort, health);
  EXPECT_EQ(running.status, 200);
  // The apply is said once in the log, by the apply itself.
  const std::string revision = "revision " + std::to_string(revisionOf(store->revisions().load().value()));
  const std::string log = serve.log();
  std::size_t said = 0;
  for (auto at = log.find(revision); at != std::string::npos; at = log.find(revision, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_NE(log.find("apply " + revision + " applied; open connections cut: 0\n"), std::string::npos) << log;
  EXPECT_EQ(running.body, "{\"components\":{\"frps\":\"active\",\"sing-box\":\"active\"},\"healthy\":true}\n");
  // The listener's Host rule holds here too.
  test::TcpClient rebound(metricsPort);
  ASSERT_TRUE(rebound.send("GET /healthz HTTP/1.1\r\nHost: rebound.example:" + std::to_string(metricsPort) +
                           "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(rebound.readToEnd().starts_with("HTTP/1.1 403 Forbidden\r\n"));
  serve.expectStopsOn(SIGTERM);
}

}  // namespace
}  // namespace tavrin
