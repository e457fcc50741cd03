// Desktop mode end to end: the real program starts its real background child (serve
// --desktop-child), the page is opened in a recorded browser with a launch token that signs in,
// and the child is controlled and stopped through its owner token.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "core/lock.hpp"
#include "desktop/address.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/http_client.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The background children of one state directory, found by their command line.
std::vector<pid_t> childrenOf(const std::string& dir) {
  const std::string wanted = std::string("serve") + '\0' + "--desktop-child" + '\0' + "--config-dir" + '\0' + dir + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = test::readFile(entry.path().string() + "/cmdline");
    const std::string stat = test::readFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;  // ended
    if (cmdline.find(wanted) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Fields of /proc/PID/stat after the command name: state is [0], ppid [1], session [3], tty [4].
std::vector<std::string> statFields(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(stat.rfind(')') + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return fields;
}

std::string textOf(const json::Object& object, const std::string& key) {
  auto it = object.find(key);
  return it != object.end() && it->second.string() != nullptr ? *it->second.string() : "";
}

std::string launchTokenOf(const std::string& url) {
  const std::size_t at = url.find("#launch=");
  return at == std::string::npos ? "" : url.substr(at + 8);
}

class DesktopChild : public ::testing::Test {
 protected:
  void TearDown() override {
    // A child the test left running is stopped by its pid.
    for (pid_t pid : childrenOf(home_.dir())) ::kill(pid, SIGTERM);
  }

  // Starts the child without a tray and returns the URL the browser got.
  std::string start() {
    auto run = home_.desktop({"--no-tray"});
    EXPECT_EQ(run.exitCode, 0) << run.err << test::readFile(home_.dir() + "/desktop.log");
    auto opened = home_.recorders().waitForCalls("xdg-open");
    if (opened.empty() || opened.back().size() != 1) return "";
    return opened.back()[0];
  }
  Result<desktop::HttpAnswer> login(const std::string& url, const std::string& token) {
    auto address = desktop::parseDesktopAddress(url);
    if (!address) return failPlain("bad url " + url);
    return desktop::postJSON(*address, "/api/desktop/login", jsonText(json::Object{{"token", token}}));
  }
  json::Object record() {
    auto stored = readObj(home_.dir() + "/desktop.json");
    return stored ? *stored : json::Object{};
  }

  test::DesktopHome home_;
};

TEST_F(DesktopChild, StartsDetachedAndOpensThePageSignedInOnce) {
  const std::string url = start();
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(url, "http://127.0.0.1:" + port + "/desktop#launch=" + launchTokenOf(url));
  const std::string token = launchTokenOf(url);
  ASSERT_EQ(token.size(), 43u);

  // The child outlived the desktop command, in a session of its own without a terminal.
  auto children = childrenOf(home_.dir());
  ASSERT_EQ(children.size(), 1u);
  auto fields = statFields(children[0]);
  ASSERT_GE(fields.size(), 5u);
  EXPECT_NE(std::stol(fields[3]), static_cast<long>(::getsid(0)));
  EXPECT_EQ(fields[4], "0");
  EXPECT_FALSE(lockFile(home_.dir() + "/.desktop-lock", true));

  EXPECT_EQ(test::fileMode(home_.dir() + "/desktop.json"), 0600u);
  EXPECT_EQ(test::fileMode(home_.dir() + "/desktop.log"), 0600u);
  EXPECT_EQ(textOf(record(), "ownerToken").size(), 43u);

  auto first = login(url, token);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 200) << first->body;
  auto body = decodeJSON(first->body);
  ASSERT_TRUE(body && body->object());
  EXPECT_EQ(textOf(*body->object(), "role"), "relay");
  EXPECT_EQ(textOf(*body->object(), "csrfToken").size(), 43u);
  // The token is spent, and the record no longer carries one.
  auto second = login(url, token);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 401);
  EXPECT_EQ(textOf(record(), "url"), "http://127.0.0.1:" + port + "/desktop");
}

TEST_F(DesktopChild, NoArgumentsStartTheDesktopModeOnTheDefaultDirectory) {
  // The tray of a plain start keeps the command running until the child is stopped.
  const std::string defaultDir = home_.home() + "/.config/tavrin-relay";
  std::thread stopper([&] {
    if (test::waitForFile(defaultDir + "/desktop.json", 20)) home_.desktop({"--config-dir", defaultDir, "--action", "stop"});
  });
  auto run = test::runProcess({test::relayProgram()}, home_.env(), 40);
  stopper.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(home_.recorders().calls("xdg-open").size(), 1u);
  auto left = childrenOf(defaultDir);
  EXPECT_TRUE(left.empty());
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  EXPECT_FALSE(fs::exists(defaultDir + "/desktop.json"));
}

TEST_F(DesktopChild, ASecondDesktopReopensWithANewTokenAndNoSecondChild) {
  const std::string firstURL = start();
  auto children = childrenOf(home_.dir());
  ASSERT_EQ(children.size(), 1u);

  auto again = home_.desktop({"--no-tray"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto opened = home_.recorders().waitForCalls("xdg-open", 2);
  ASSERT_EQ(opened.size(), 2u);
  const std::string secondToken = launchTokenOf(opened[1].at(0));
  EXPECT_EQ(secondToken.size(), 43u);
  EXPECT_NE(secondToken, launchTokenOf(firstURL));
  EXPECT_EQ(childrenOf(home_.dir()), children);

  auto quiet = home_.desktop({"--no-tray", "--no-browser"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  auto open = home_.action("open");
  EXPECT_EQ(open.exitCode, 0) << open.err;
  opened = home_.recorders().waitForCalls("xdg-open", 3);
  EXPECT_EQ(opened.size(), 3u);  // --no-browser opened nothing; the open action did
  EXPECT_EQ(childrenOf(home_.dir()), children);
  auto signedIn = login(opened.back().at(0), launchTokenOf(opened.back().at(0)));
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->status, 200);
}

TEST_F(DesktopChild, StatusAndStop) {
  start();
  auto status = home_.action("status");
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "{\"state\":\"unconfigured\",\"version\":\"1.0.0\"}\n");

  auto stop = home_.action("stop");
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_FALSE(fs::exists(home_.dir() + "/desktop.json"));
  EXPECT_TRUE(lockFile(home_.dir() + "/.desktop-lock", true));
  // The lock is let go last; the process itself may take a moment more to end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!childrenOf(home_.dir()).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(childrenOf(home_.dir()).empty());
  EXPECT_EQ(home_.action("stop").exitCode, 0);
}

TEST_F(DesktopChild, NoBrowserStartsTheChildAndOpensNothing) {
  auto run = home_.desktop({"--no-tray", "--no-browser"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::exists(home_.dir() + "/desktop.json"));
  EXPECT_EQ(childrenOf(home_.dir()).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(home_.recorders().calls("xdg-open").empty());
}

TEST_F(DesktopChild, TheTrayEndsWhenTheChildStops) {
  std::vector<std::string> argv{test::relayProgram(), "desktop", "--config-dir", home_.dir(), "--no-browser"};
  // The background helper takes no environment, so the tray runs under a shell that sets it.
  std::string script = "exec env";
  for (const auto& [key, value] : home_.env()) script += " '" + key + "=" + value + "'";
  for (const auto& a : argv) script += " '" + a + "'";
  test::BackgroundProcess tray({"/bin/sh", "-c", script}, home_.home() + "/tray.log");
  ASSERT_TRUE(test::waitForFile(home_.dir() + "/desktop.json", 20));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tray.running());
  // A second tray for the same directory ends at once.
  auto second = home_.desktop({"--no-browser"}, 30);
  EXPECT_EQ(second.exitCode, 0) << second.err;

  ASSERT_EQ(home_.action("stop").exitCode, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tray.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(tray.running()) << test::readFile(home_.home() + "/tray.log");
}

TEST_F(DesktopChild, ALaunchTokenLastsSixtySeconds) {
  const std::string url = start();
  ASSERT_EQ(launchTokenOf(url).size(), 43u);
  std::this_thread::sleep_for(61s);
  auto late = login(url, launchTokenOf(url));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 401);
}

// The child cannot take the desktop marker (its runtime folder is missing), so it never writes
// its record: the launcher shows the desktop command's time-out line.
TEST_F(DesktopChild, AChildThatNeverStartsShowsTheTimeOutLine) {
  const std::string folder = home_.home() + "/launcher";
  fs::create_directories(folder);
  fs::copy_file(test::builtProgram("cmd/tavrin-launcher/tavrin-launcher"), folder + "/tavrin-launcher");
  fs::create_symlink(test::relayProgram(), folder + "/tavrin-relay");
  auto env = home_.env();
  env["XDG_RUNTIME_DIR"] = home_.home() + "/missing";
  auto run = test::runProcess({folder + "/tavrin-launcher", "--config-dir", home_.dir(), "--no-tray"}, env, 60);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "Operation failed: Relay did not start; see " + home_.dir() + "/desktop.log\n");
  EXPECT_EQ(test::fileMode(home_.dir() + "/desktop.log"), 0600u);
  EXPECT_FALSE(test::readFile(home_.dir() + "/desktop.log").empty());
  EXPECT_TRUE(home_.recorders().calls("xdg-open").empty());
}

}  // namespace
}  // namespace tavrin
