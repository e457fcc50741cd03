// The development runner as a program: the three kinds chained as the connector uses them
// (forward client through the proxy engine's SOCKS entry to the forward server), each stopped by
// SIGTERM; and documents or command lines it must refuse.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engines/forward/loopback_services.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;
using tavrin::test::kServerName;
using tavrin::test::TempDir;
using tavrin::test::testCerts;

const std::string kToken = "runner-token";

std::string runner() { return tavrin::test::builtProgram("cmd/tavrin-engine/tavrin-engine"); }

// One runner process in the background, its standard error kept in a file. The destructor
// kills it if a test left it running.
class RunningEngine {
 public:
  RunningEngine(const std::string& kind, const std::string& document, const std::string& logFile) : log_(logFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* err = std::freopen(logFile.c_str(), "w", stderr);
      (void)err;
      ::execl(runner().c_str(), runner().c_str(), kind.c_str(), document.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~RunningEngine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // SIGTERM, then the exit code once it ended (-1 when it did not end within the limit or died
  // of a signal).
  int terminate() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
  std::string log() const { return tavrin::test::readFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

bool waitUntil(auto ready) {
  for (int i = 0; i < 100; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string serverDocument(int bindPort) {
  return R"({"bindAddr":"127.0.0.1","bindPort":)" + std::to_string(bindPort) +
         R"(,"auth":{"method":"token","token":")" + kToken +
         R"("},"transport":{"tls":{"force":true,"certFile":")" + testCerts().serverCert + R"(","keyFile":")" +
         testCerts().serverKey + R"("}},"log":{"to":"console","level":"info"}})";
}

std::string clientDocument(int serverPort, int socksPort, int localPort, int remotePort) {
  return R"({"serverAddr":"127.0.0.1","serverPort":)" + std::to_string(serverPort) +
         R"(,"loginFailExit":false,"auth":{"method":"token","token":")" + kToken +
         R"("},"transport":{"protocol":"tcp","proxyURL":"socks5://127.0.0.1:)" + std::to_string(socksPort) +
         R"(","tls":{"enable":true,"serverName":")" + kServerName + R"(","trustedCaFile":")" + testCerts().caFile +
         R"("}},"proxies":[{"name":"echo","type":"tcp","localIP":"127.0.0.1","localPort":)" +
         std::to_string(localPort) + R"(,"remotePort":)" + std::to_string(remotePort) + "}]}";
}

std::string socksDocument(int socksPort) {
  return R"({"log":{"level":"warn"},"inbounds":[{"type":"socks","tag":"socks","listen":"127.0.0.1","listen_port":)" +
         std::to_string(socksPort) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";
}

TEST(Runner, RunsTheChainAndEachKindStopsCleanlyOnSigterm) {
  TempDir dir;
  EchoService echo;
  const int serverPort = freePort(), socksPort = freePort(), remotePort = freePort();
  tavrin::test::writeFile(dir / "server.json", serverDocument(serverPort));
  tavrin::test::writeFile(dir / "socks.json", socksDocument(socksPort));
  tavrin::test::writeFile(dir / "client.json", clientDocument(serverPort, socksPort, echo.port(), remotePort));

  RunningEngine server("forward-server", dir / "server.json", dir / "server.log");
  RunningEngine socks("proxy", dir / "socks.json", dir / "socks.log");
  ASSERT_TRUE(waitUntil([&] { return accepts(serverPort) && accepts(socksPort); })) << server.log() << socks.log();
  RunningEngine client("forward-client", dir / "client.json", dir / "client.log");
  ASSERT_TRUE(waitUntil([&] { return accepts(remotePort); })) << client.log() << server.log();

  EXPECT_EQ(roundTrip(remotePort, "through the runner"), "through the runner");

  EXPECT_EQ(client.terminate(), 0) << client.log();
  EXPECT_EQ(socks.terminate(), 0) << socks.log();
  EXPECT_EQ(server.terminate(), 0) << server.log();
  EXPECT_FALSE(accepts(serverPort));
  EXPECT_NE(client.log().find("forward-client closed"), std::string::npos) << client.log();
}

TEST(Runner, RefusesBadDocumentsAndCommandLines) {
  TempDir dir;
  const int port = freePort();
  const std::string server = serverDocument(port);
  struct Case {
    std::vector<std::string> args;
    std::string document;  // written to DOC when not empty
    int exitCode;
    std::string says;
  };
  const std::vector<Case> cases{
      {{"forward-server", dir / "doc.json"}, server.substr(0, server.size() - 1) + R"(,"extra":1})", 1, "extra"},
      {{"forward-client", dir / "doc.json"}, server, 1, "forward-client config"},
      {{"proxy", dir / "doc.json"}, R"({"inbounds":[{"type":"carrier-pigeon","tag":"x"}]})", 1, "inbounds[0]"},
      {{"forward-server", dir / "missing.json"}, "", 1, "missing.json"},
      {{"forward-server", dir / "doc.json"}, R"({"bindAddr":"127.0.0.1","bindPort":)" + std::to_string(port) +
           R"(,"auth":{"method":"token","token":"t"},"transport":{"tls":{"certFile":"/nonexistent.crt","keyFile":"/nonexistent.key"}}})",
       1, "nonexistent"},
      {{"engine", dir / "doc.json"}, server, 2, "usage"},
      {{"forward-server"}, "", 2, "usage"},
  };
  for (const Case& c : cases) {
    if (!c.document.empty()) tavrin::test::writeFile(dir / "doc.json", c.document);
    std::vector<std::string> argv{runner()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = tavrin::test::runProcess(argv, {}, 20);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << ": " << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << c.args[0] << ": " << result.err;
  }
  EXPECT_FALSE(accepts(port));
}

}  // namespace
}  // namespace tavrin::forward::test
