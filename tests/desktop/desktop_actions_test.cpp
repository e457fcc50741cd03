// The desktop command's control actions through the real program, against a stand-in for the
// child's manager: what is posted, what the browser is given, and every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/lock.hpp"
#include "desktop/desktop_fixture.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::DesktopHome;
using test::FakeChild;

// A launch token is expected to have 43 characters; a later test sends 42 and must be refused.
const std::string kLaunchToken(43, 'L');

std::string url(const FakeChild& child, const std::string& rest = "/desktop") {
  return "http://127.0.0.1:" + std::to_string(child.port()) + rest;
}

TEST(DesktopActions, AnUnknownActionIsRefusedByName) {
  DesktopHome home;
  auto run = home.action("restart");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Operation failed: unknown desktop action \"restart\"\n");
}

// Stop succeeds both without a record and with a record whose port no longer answers. Nobody holds
// the desktop lock in either case, and that is what separates this from the failing stops further
// down.
TEST(DesktopActions, StopWithNoChildSucceedsAtOnceEvenWithALeftOverRecord) {
  DesktopHome home;
  EXPECT_EQ(home.action("stop").exitCode, 0);
  std::string deadURL;
  {
    FakeChild gone;
    deadURL = url(gone);
  }  // the record's port answers nothing now
  home.writeRecord(deadURL);
  auto run = home.action("stop");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(DesktopActions, OpenPostsTheOwnerTokenAndGivesTheBrowserTheNewLaunchToken) {
  DesktopHome home;
  FakeChild child;
  child.answer(200, "{\"token\":\"" + kLaunchToken + "\"}");
  // The record carries an outdated launch token in its fragment. It must be dropped: the browser
  // gets the token from the child's answer instead.
  home.writeRecord(url(child, "/desktop#launch=an-old-token"));
  auto run = home.action("open");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");

  auto requests = child.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/desktop/open HTTP/1.1\r\n")) << requests[0].head;
  // The Origin has to name the child's own address, port included.
  EXPECT_NE(requests[0].head.find("Origin: http://127.0.0.1:" + std::to_string(child.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, "{\"token\":\"owner-token-of-the-test\"}");

  // The recorder is waited for because xdg-open may still be on its way when the command returns.
  auto opened = home.recorders().waitForCalls("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::vector<std::string>{url(child, "/desktop#launch=" + kLaunchToken)});
}

TEST(DesktopActions, AnAddressOutsideTheLocalPageIsRefusedAndNothingIsPosted) {
  DesktopHome home;
  FakeChild child;
  // This answer would satisfy both open and status, so if a bad address got through, the command
  // would succeed and the test would notice.
  child.answer(200, "{\"token\":\"" + kLaunchToken + "\",\"state\":\"ready\"}");
  const std::string port = std::to_string(child.port());
  // These addresses vary the host, path, query, user part or scheme of the accepted form. Even an
  // empty query, a lone "?", is enough for a refusal, and so is another loopback address such as
  // 127.0.0.2.
  for (const std::string& bad : {"http://localhost:" + port + "/desktop", "http://127.0.0.2:" + port + "/desktop",
                                 "http://127.0.0.1:" + port + "/desktop/", "http://127.0.0.1:" + port + "/",
                                 "http://127.0.0.1:" + port + "/desktop?next=1", "http://127.0.0.1:" + port + "/desktop?",
                                 "http://me@127.0.0.1:" + port + "/desktop", "ftp://127.0.0.1:" + port + "/desktop",
                                 "127.0.0.1:" + port + "/desktop"}) {
    home.writeRecord(bad);
    for (const char* action : {"open", "status"}) {
      auto run = home.action(action);
      EXPECT_EQ(run.exitCode, 1) << bad << " " << action;
      EXPECT_EQ(run.err, "Operation failed: invalid desktop launch address\n") << bad << " " << action;
    }
  }
  // The owner call also needs a port.
  home.writeRecord("http://127.0.0.1/desktop");
  EXPECT_EQ(home.action("status").err, "Operation failed: invalid desktop launch address\n");
  // The count covers all the runs above, so the address is refused before any connection is made.
  EXPECT_EQ(child.connections(), 0);
  EXPECT_TRUE(home.recorders().calls("xdg-open").empty());
}

TEST(DesktopActions, OpenRefusesEveryAnswerButAFreshLaunchToken) {
  DesktopHome home;
  FakeChild child;
  home.writeRecord(url(child));
  struct Case {
    int status;
    std::string body;
    std::string headers;
  };
  // The first and last bodies hold a valid token, so they are refused for the status and for the
  // size alone. The last is 10 + 43 + 9 + 4096 + 2 = 4160 bytes long. The others have a wrong
  // status, a short token, a number for a token, or an array where an object is needed.
  const Case cases[] = {
      {302, "{\"token\":\"" + kLaunchToken + "\"}", "Location: /desktop\r\n"},  // never followed
      {401, "{\"error\":\"authenticationRequired\"}", ""},
      {200, "{\"token\":\"" + std::string(42, 'L') + "\"}", ""},
      {200, "{\"token\":43}", ""},
      {200, "[\"" + kLaunchToken + "\"]", ""},
      {200, "{\"token\":\"" + kLaunchToken + "\",\"pad\":\"" + std::string(4096, 'x') + "\"}", ""},  // over 4096 bytes
  };
  for (const Case& c : cases) {
    child.answer(c.status, c.body, c.headers);
    auto run = home.action("open");
    EXPECT_EQ(run.exitCode, 1) << c.body.substr(0, 60);
    EXPECT_EQ(run.err, "Operation failed: could not reopen the Relay page; check desktop.log\n") << c.body.substr(0, 60);
  }
  EXPECT_EQ(child.requests().size(), std::size(cases));  // one request each: no redirect was followed
  EXPECT_TRUE(home.recorders().calls("xdg-open").empty());
}

// Three failures give three messages: no record yet means that Relay is still starting, a record
// whose port is dead means that the page is unavailable, and a missing browser program leaves the
// user an address to visit.
TEST(DesktopActions, OpenNamesWhatIsMissing) {
  DesktopHome home;
  auto starting = home.action("open");
  EXPECT_EQ(starting.err, "Operation failed: Relay is starting; try again shortly (log: " + home.dir() + "/desktop.log)\n");

  std::string deadURL;
  {
    FakeChild gone;
    deadURL = url(gone);
  }
  home.writeRecord(deadURL);
  EXPECT_EQ(home.action("open").err, "Operation failed: the running Relay page is unavailable; check desktop.log\n");

  // No xdg-open on PATH: the browser cannot be started, and the page's address is named instead.
  FakeChild child;
  child.answer(200, "{\"token\":\"" + kLaunchToken + "\"}");
  home.writeRecord(url(child));
  home.env()["PATH"] = home.home() + "/nothing";
  // The address in the message ends at /desktop, without the launch token, so the token does not
  // end up in the error output.
  EXPECT_EQ(home.action("open").err,
            "Operation failed: browser could not open; visit http://127.0.0.1:" + std::to_string(child.port()) +
                "/desktop\n");
}

TEST(DesktopActions, StatusPrintsTheChildsAnswerOnOneLine) {
  DesktopHome home;
  FakeChild child;
  child.answer(200, "{\n  \"version\": \"1.0.0\",\n  \"state\": \"ready\"\n}\n");
  home.writeRecord(url(child));
  auto run = home.action("status");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The child's text is parsed and written again, not passed through: the line breaks are gone and
  // the keys are sorted, with state ahead of version.
  EXPECT_EQ(run.out, "{\"state\":\"ready\",\"version\":\"1.0.0\"}\n");
  auto requests = child.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/desktop/control HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].body, "{\"action\":\"status\",\"token\":\"owner-token-of-the-test\"}");

  // A refusal, an answer that is not an object and one that is not valid JSON share a single
  // message. The first element names std::pair so that the braced ones after it take the same
  // type.
  for (auto [status, body] : {std::pair{401, "{\"error\":\"authenticationRequired\"}"}, {200, "\"ready\""}, {200, "{"}}) {
    child.answer(status, body);
    EXPECT_EQ(home.action("status").err, "Operation failed: local desktop authorization failed\n") << body;
  }
}

// Without a desktop record no child serves this directory: status says so, not that a file is
// damaged, and fails as before.
TEST(DesktopActions, StatusWithNoInstanceSaysThatNoneRuns) {
  DesktopHome home;
  auto run = home.action("status");
  EXPECT_EQ(run.exitCode, 1);
  // The message gives the resolved path, so the expected text has to go through canonical as well,
  // in case the temporary folder is reached through a link.
  EXPECT_EQ(run.err, "Operation failed: no desktop instance is running for " + fs::canonical(home.dir()).string() + "\n");
  EXPECT_EQ(run.out, "");
}

TEST(DesktopActions, AChildThatNeverAnswersIsGivenUpAfterThreeSeconds) {
  DesktopHome home;
  FakeChild child;
  child.silent();
  home.writeRecord(url(child));
  const auto started = std::chrono::steady_clock::now();
  auto run = home.action("status");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.err, "Operation failed: Relay is unavailable; open its log for details\n");
  // The lower bound allows 100 ms of slack below three seconds, so an early failure such as a
  // refused connection cannot pass. The upper bound leaves room for starting the program on a slow
  // machine but still catches a second round of waiting that runs past nine seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(9));
}

// A child that accepts the stop; the test holds its lock in its place.
class StoppingChild : public ::testing::Test {
 protected:
  void SetUp() override {
    child_.answer(200, "{}");
    home_.writeRecord(url(child_));
    held_ = lockFile(home_.dir() + "/.desktop-lock", true);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use held_
    // without checking it again.
    ASSERT_TRUE(held_);
  }
  // Members are destroyed in reverse order, so held_ goes before the home folder that contains its
  // lock file.
  DesktopHome home_;
  FakeChild child_;
  // Starts out as a failure because there is no lock until SetUp takes one.
  Result<ReleaseAction> held_ = failPlain("not taken");
};

TEST_F(StoppingChild, StopWaitsForTheChildToLetGoOfItsLock) {
  // The child's answer alone does not finish a stop. The lock stays taken for 800 ms after that,
  // so a stop that tried it just once would report failure.
  std::thread letGo([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    held_->release();
  });
  auto run = home_.action("stop");
  // The thread must be joined before any ASSERT can return, because destroying a std::thread that
  // is still joinable ends the whole program.
  letGo.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto requests = child_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"action\":\"stop\",\"token\":\"owner-token-of-the-test\"}");
}

TEST_F(StoppingChild, AChildThatKeepsItsLockIsStillStoppingAfterTenSeconds) {
  // Nothing releases the lock in this test, so the command uses up its full wait and the test
  // takes about that long.
  auto run = home_.action("stop");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Operation failed: Relay is still stopping; try again shortly\n");

  // A child that cannot be asked but still holds the lock: the owner call's own error.
  child_.answer(500, "{}");
  // With the lock free, a stop that cannot reach a child counts as done. Here the lock shows that
  // a child is alive, so the failed request is reported instead.
  EXPECT_EQ(home_.action("stop").err, "Operation failed: local desktop authorization failed\n");
}

TEST(DesktopLaunch, ARunningChildIsReopenedAndNoSecondOneStarted) {
  DesktopHome home;
  FakeChild child;
  child.answer(200, "{\"token\":\"" + kLaunchToken + "\"}");
  home.writeRecord(url(child));
  // The held lock together with the record is what makes an instance look as if it were running.
  auto held = lockFile(home.dir() + "/.desktop-lock", true);
  ASSERT_TRUE(held);

  auto quiet = home.desktop({"--no-browser", "--no-tray"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  // Without a browser there is nothing to reopen, so the running child is not even contacted. This
  // has to be checked before the next run, which does connect.
  EXPECT_EQ(child.connections(), 0);

  auto reopened = home.desktop({"--no-tray"});
  EXPECT_EQ(reopened.exitCode, 0) << reopened.err;
  EXPECT_EQ(home.recorders().waitForCalls("xdg-open").size(), 1u);
  EXPECT_FALSE(fs::exists(home.dir() + "/desktop.log"));  // nothing was started
  // The record belongs to the running child, so a second launch must leave it in place.
  EXPECT_TRUE(fs::exists(home.dir() + "/desktop.json"));
}

TEST(DesktopStartup, EnableAndDisableAreEachSafeTwice) {
  DesktopHome home;
  const std::string entry = home.home() + "/.config/autostart/TavrinRelay.desktop";
  // With no autostart entry on disk, the status is a plain false and not an error.
  EXPECT_EQ(home.action("startup-status").out, "{\"enabled\":false}\n");
  for (int i = 0; i < 2; ++i) {
    auto run = home.action("startup-enable");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(home.action("startup-status").out, "{\"enabled\":true}\n");
  }
  const std::string text = test::readFile(entry);
  // The line feeds on both sides make this match a whole line, so extra arguments or a different
  // program path would fail. The entry passes --no-browser, so a start at login opens no page.
  EXPECT_NE(text.find("\nExec=" + test::relayProgram() + " desktop --no-browser\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  // The second round finds the entry already removed and must still exit with 0.
  for (int i = 0; i < 2; ++i) {
    auto run = home.action("startup-disable");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(home.action("startup-status").out, "{\"enabled\":false}\n");
  }
  EXPECT_FALSE(fs::exists(entry));

  // XDG_CONFIG_HOME, when it is an absolute path, holds the autostart folder.
  home.env()["XDG_CONFIG_HOME"] = home.home() + "/elsewhere";
  // The entry was removed above, so this enable has to create the folder and the file in the new
  // place.
  ASSERT_EQ(home.action("startup-enable").exitCode, 0);
  EXPECT_TRUE(fs::exists(home.home() + "/elsewhere/autostart/TavrinRelay.desktop"));
}

}  // namespace
}  // namespace tavrin
