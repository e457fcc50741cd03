// Desktop mode of the real program on a display, as a person meets it: `desktop --no-browser`
// starts the hidden child and shows the tray; the tray's menu and icon open the page in the
// browser (a recorder in its place) and quit; a second process asks for the status and stops
// the child, which closes the tray.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/doc_path.hpp"
#include "core/json.hpp"
#include "desktop/tray_model.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows_ui.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = test::builtProgram("cmd/tavrin-relay/tavrin-relay");

// The addresses the browser was given, one a line: the recorder that stands in for xdg-open
// (which wine's browser launcher calls) writes them to TAVRIN_BROWSER_RECORD, a path on drive Z:.
std::string browserRecord() {
  const char* path = std::getenv("TAVRIN_BROWSER_RECORD");
  return path != nullptr ? std::string("Z:") + path : "";
}

std::vector<std::string> openedPages() {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(browserRecord(), ec)) return lines;
  std::istringstream text(test::readFile(browserRecord()));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> waitForPages(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (openedPages().size() < count && std::chrono::steady_clock::now() < deadline) ::Sleep(50);
  return openedPages();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(50);
  }
  return true;
}

// The menu's entries counted from its foot, which Up from no selection reaches first.
constexpr int kQuitFromFoot = 1;
constexpr int kOpenPageFromFoot = 4;

// Opens the tray's menu as a right click on its icon does, and chooses an entry with the keys.
void chooseFromMenu(HWND tray, int fromFoot) {
  ::PostMessageW(tray, desktop::kTrayIconCallback, 0, MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND menu = test::waitForWindow(L"#32768", nullptr, 10s);
  ASSERT_NE(menu, nullptr) << "the tray's menu did not show";
  for (int i = 0; i < fromFoot; ++i) ::PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  ::PostMessageW(menu, WM_CHAR, L'\r', 0);
}

class DesktopMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(browserRecord().empty()) << "TAVRIN_BROWSER_RECORD names no recorder file";
    fs::remove(browserRecord());
  }

  // `desktop --no-browser` on a fresh state directory, once its record and its tray are there.
  void startDesktop() {
    desktop_ = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{kProgram, "desktop", "--no-browser", "--config-dir", dir_}, temp_ / "desktop.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(record()); }, 30s)) << test::readFile(temp_ / "desktop.log");
    tray_ = test::waitForWindow(L"TavrinRelayTray", nullptr, 20s, true);
    ASSERT_NE(tray_, nullptr) << test::readFile(temp_ / "desktop.log");
  }

  std::string record() const { return dir_ + "/desktop.json"; }
  // The page's address in the record, without its launch token.
  std::string pageAddress() const {
    const json::Value recorded = decodeJSON(test::readFile(record())).value();
    const std::string url = *textAt(&recorded, {"url"});
    return url.substr(0, url.find('#'));
  }
  test::ProcessResult action(const std::string& name) const {
    return test::runProcess({kProgram, "desktop", "--action", name, "--config-dir", dir_}, {}, 30);
  }

  test::TempDir temp_;
  std::string dir_ = temp_ / "state";
  std::unique_ptr<test::BackgroundProcess> desktop_;
  HWND tray_ = nullptr;
};

TEST_F(DesktopMode, TheTrayOpensThePageSignedInAndQuitEndsTheChild) {
  startDesktop();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(openedPages().empty()) << "--no-browser opened the page";
  test::ProcessResult status = action("status");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("{\"state\":\"unconfigured\",")) << status.out;

  // The menu's first command and a click on the icon each open the page with a fresh launch token.
  const std::string page = pageAddress();
  chooseFromMenu(tray_, kOpenPageFromFoot);
  ::PostMessageW(tray_, desktop::kTrayIconCallback, 0, MAKELPARAM(NIN_SELECT, 1));
  const std::vector<std::string> opened = waitForPages(2);
  ASSERT_EQ(opened.size(), 2u);
  for (const std::string& url : opened) EXPECT_TRUE(url.starts_with(page + "#launch=")) << url << " for " << page;
  EXPECT_NE(opened[0], opened[1]);

  chooseFromMenu(tray_, kQuitFromFoot);
  ASSERT_TRUE(desktop_->waitForExit(20000)) << "the tray is still there after Quit";
  EXPECT_EQ(desktop_->exitCode(), 0);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_NE(action("status").exitCode, 0) << "a child still answers";
}

TEST_F(DesktopMode, StopFromASecondProcessEndsTheChildAndThenTheTray) {
  startDesktop();
  if (HasFatalFailure()) return;
  test::ProcessResult stop = action("stop");
  EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
  EXPECT_FALSE(fs::exists(record()));
  // The tray sees the record gone on its next refresh (every 3 seconds) and closes.
  ASSERT_TRUE(desktop_->waitForExit(15000)) << "the tray outlived its child";
  EXPECT_EQ(desktop_->exitCode(), 0);
  EXPECT_TRUE(test::windowGone(L"TavrinRelayTray", 5s));
  EXPECT_TRUE(openedPages().empty());
}

}  // namespace
}  // namespace tavrin
