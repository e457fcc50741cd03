// A child for the platform tests, started by them: it says what it sees of the system and of how
// it was started, one "key=value" line each, on standard output.
//   probe mutex         whether the desktop marker "Local\TavrinRelay" exists in this session
//   probe started ARGS  how it was started (window, process group) and the arguments it got
//   probe language      whether the user's interface language counts as Chinese
// Copied as tavrin-relay.exe it stands in for the program the launcher starts:
//   probe desktop ARGS  prints its arguments among blanks and fails; with --ok it succeeds, with
//                       --quiet it fails with status 3 and prints nothing
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <string>

#include "core/platform/platform.hpp"
#include "desktop/platform.hpp"

namespace {

// CREATE_NEW_PROCESS_GROUP leaves its mark in the process parameters: Ctrl+C is ignored, which
// the system records in the parameters' console flags (the field after the console handle).
bool ignoresCtrlC() {
  PROCESS_BASIC_INFORMATION basic{};
  if (::NtQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
    return false;
  }
  const auto* parameters = basic.PebBaseAddress->ProcessParameters;
  return (reinterpret_cast<ULONG_PTR>(parameters->Reserved2[1]) & 1) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  tavrin::platform::writeStandardStreamsAsBytes();
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"mutex") {
    HANDLE marker = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\TavrinRelay");
    std::printf("marker=%s\n", marker != nullptr ? "present" : "absent");
    if (marker != nullptr) ::CloseHandle(marker);
    return 0;
  }
  if (mode == L"started") {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
    std::printf("hidden=%d\nconsoleWindow=%d\nnewProcessGroup=%d\n", hidden ? 1 : 0,
                ::GetConsoleWindow() != nullptr ? 1 : 0, ignoresCtrlC() ? 1 : 0);
    for (int i = 2; i < argc; ++i) {
      int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string arg(static_cast<std::size_t>(n), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
      arg.resize(static_cast<std::size_t>(n - 1));
      std::printf("arg=[%s]\n", arg.c_str());
    }
    std::fflush(stdout);
    // Still running well after its starter went on.
    ::Sleep(1500);
    std::printf("end\n");
    return 0;
  }
  if (mode == L"desktop") {
    std::wstring last = argv[argc - 1];
    if (last == L"--ok") return 0;
    if (last == L"--quiet") return 3;
    std::printf("\n  desktop");
    std::fflush(stdout);
    for (int i = 2; i < argc; ++i) std::fprintf(stderr, " %ls", argv[i]);
    std::fprintf(stderr, " \r\n");
    return 1;
  }
  if (mode == L"language") {
    std::printf("chinese=%d\n", tavrin::platform::interfaceLanguageChinese() ? 1 : 0);
    return 0;
  }
  return 2;
}
