// The Windows forms of the platform calls, each read back from the system: the access list of the
// state directory, the marker seen by a second process, the Run key's value, how a detached child
// was started as that child itself sees it, and a listener's port kept from others. The interface
// language is tested from the native CTest (tests/windows/wine_tests.cmake.in): wine takes it from
// the locale it starts in.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/platform/platform.hpp"
#include "core/platform/windows/state_dir.hpp"
#include "core/platform/windows/win32.hpp"
#include "desktop/command_text.hpp"
#include "desktop/platform.hpp"
#include "net/socket_calls.hpp"
#include "support/process.hpp"
#include "support/socket.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

std::string probe() { return test::builtProgram("tests/windows/windows_probe"); }

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

struct Entry {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << entry.sid << " mask " << std::hex << entry.mask << " flags " << static_cast<int>(entry.flags) << std::dec;
}

// Whether the access list is protected, and its entries, as the system's own parser reads them.
struct AccessList {
  bool protectedList = false;
  std::vector<Entry> entries;
};

AccessList accessListOf(PSECURITY_DESCRIPTOR descriptor) {
  AccessList out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(acl, i, &ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.push_back({"not an allow entry", 0, 0});
      continue;
    }
    out.entries.push_back({sidText(&allowed->SidStart), allowed->Mask, allowed->Header.AceFlags});
  }
  return out;
}

// Stock wine keeps no access list on a file once its handle is closed (it answers with one made
// from the Unix mode), so the list is read back from the descriptor the call hands the system.
TEST(ProtectStateDir, LeavesOnlyTheSystemTheAdministratorsAndTheUser) {
  auto text = platform::stateDirDescriptor();
  ASSERT_TRUE(text) << text.error().text();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  AccessList list = accessListOf(descriptor);
  ::LocalFree(descriptor);

  constexpr BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_TRUE(list.protectedList) << "entries of the parent folder must not flow in";
  EXPECT_EQ(list.entries, (std::vector<Entry>{{"S-1-5-18", FILE_ALL_ACCESS, inherited},
                                              {"S-1-5-32-544", FILE_ALL_ACCESS, inherited},
                                              {currentUserSid(), FILE_ALL_ACCESS, inherited}}));

  test::TempDir dir;
  std::string state = dir / "state";
  std::filesystem::create_directory(state);
  EXPECT_TRUE(platform::protectStateDir(state));
  EXPECT_FALSE(platform::protectStateDir(dir / "missing"));
}

TEST(DesktopInstallMarker, IsTakenTwiceAndSeenByAnotherProcessWhileHeld) {
  EXPECT_EQ(test::runProcess({probe(), "mutex"}).out, "marker=absent\n");
  {
    auto first = platform::desktopInstallMarker();
    ASSERT_TRUE(first) << first.error().text();
    auto second = platform::desktopInstallMarker();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(test::runProcess({probe(), "mutex"}).out, "marker=present\n");
    first->release();
    EXPECT_EQ(test::runProcess({probe(), "mutex"}).out, "marker=present\n") << "the second holder still has it";
  }
  EXPECT_EQ(test::runProcess({probe(), "mutex"}).out, "marker=absent\n");
}

// The value as the system's own reader returns it; nothing when it is missing.
std::optional<std::string> runValue() {
  wchar_t text[2048];
  DWORD size = sizeof text;
  LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TavrinRelay",
                              RRF_RT_REG_SZ, nullptr, text, &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return narrow(text);
}

TEST(StartupEntry, IsTheRunValueOfTheCurrentUser) {
  ASSERT_TRUE(platform::removeStartupEntry());
  EXPECT_EQ(platform::readStartupEntry().value(), std::nullopt);

  std::string command = "\"C:\\Program Files\\Tavrin Relay\\Tavrin Relay.exe\" --no-browser";
  ASSERT_TRUE(platform::writeStartupEntry(command));
  EXPECT_EQ(runValue(), command);
  EXPECT_EQ(platform::readStartupEntry().value(), command);

  // Removing it twice succeeds both times.
  ASSERT_TRUE(platform::removeStartupEntry());
  ASSERT_TRUE(platform::removeStartupEntry());
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(platform::readStartupEntry().value(), std::nullopt);
}

TEST(WindowsQuoted, FollowsTheCommandLineRules) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                         {"", "\"\""},
                                         {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
                                         {"C:\\dir\\", "C:\\dir\\"},
                                         {"a dir\\", "\"a dir\\\\\""},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         {"back\\\"quote", "\"back\\\\\\\"quote\""}}) {
    EXPECT_EQ(desktop::windowsQuoted(c.in), c.out) << c.in;
  }
}

std::string waitForLine(const std::string& log, const std::string& line, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = test::readFile(log);
    if (text.find(line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

TEST(StartDetached, TheChildRunsHiddenInItsOwnGroupAndIsNotWaitedFor) {
  test::TempDir dir;
  std::string log = dir / "desktop.log";
  test::writeFile(log, "earlier run\n");
  std::vector<std::string> args = {"started", "--config-dir", "C:\\a folder\\state", "say \"hi\"", "trailing\\", ""};
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::startDetached(probe(), args, log));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500)) << "the starter must not wait";

  std::string text = waitForLine(log, "end\n", std::chrono::seconds(20));
  EXPECT_EQ(text,
            "earlier run\n"
            "hidden=1\nconsoleWindow=0\nnewProcessGroup=1\n"
            "arg=[--config-dir]\narg=[C:\\a folder\\state]\narg=[say \"hi\"]\narg=[trailing\\]\narg=[]\n"
            "end\n");
}

TEST(StartDetached, AMissingProgramIsTheSystemsError) {
  test::TempDir dir;
  auto started = platform::startDetached(dir / "missing.exe", {}, dir / "log");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("missing.exe"), std::string::npos);
}

sockaddr_in loopbackAt(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

TEST(ReserveListeningPort, NoOtherSocketCanTakeThePortOfAListener) {
  test::NativeSocket ours = test::openTcpSocket();
  ASSERT_NE(ours, test::kInvalidSocket);
  ASSERT_TRUE(net::reserveListeningPort(ours));
  sockaddr_in address = loopbackAt(0);
  ASSERT_EQ(::bind(ours, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(ours, 8), 0);
  int length = sizeof address;
  ::getsockname(ours, reinterpret_cast<sockaddr*>(&address), &length);

  // Another program asking to share the address, as SO_REUSEADDR asks on Windows, is refused.
  test::NativeSocket other = test::openTcpSocket();
  BOOL on = TRUE;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  test::closeSocket(other);

  // Once ours is closed the port can be listened on again at once.
  test::closeSocket(ours);
  test::NativeSocket again = test::openTcpSocket();
  ASSERT_TRUE(net::reserveListeningPort(again));
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  test::closeSocket(again);
}

}  // namespace
}  // namespace tavrin
