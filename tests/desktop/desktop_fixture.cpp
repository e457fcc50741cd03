/*
 * Stands in for everything around the desktop program so that the real binary can run in a
 * throwaway home. A fake HTTP child serves loopback connections one at a time on its own thread;
 * the canned answer, the silent flag and the recorded requests are shared with the test under one
 * mutex, while the stop flag and the connection count are atomic. Recorder scripts append their
 * arguments to a file, which is later parsed back into calls. The home object joins a temporary
 * folder, those recorders and an environment, and passes them to each run of the program.
 */
#include "desktop/desktop_fixture.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace tavrin::test {
namespace {

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // True also when the peer hung up or the socket failed, because poll reports those too; the read
  // that follows then returns 0 or less and ends the caller's loop.
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

FakeChild::FakeChild() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one and getsockname writes it back into
  // address. A failed socket call leaves -1, which makes bind fail here as well.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake child cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Set before the thread starts, so that even the first request finds a complete answer.
  answer(404, "{}");
  thread_ = std::thread([this] { serve(); });
}

FakeChild::~FakeChild() {
  stop_ = true;
  // Joined before the listener is closed, so the thread never polls a closed descriptor. An idle
  // loop notices the flag within 50 ms.
  thread_.join();
  ::close(listener_);
}

void FakeChild::answer(int status, const std::string& body, const std::string& extraHeaders) {
  std::lock_guard lock(mu_);
  silent_ = false;
  // The extra headers are inserted as they are, so each one must bring its own trailing CRLF.
  answer_ = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}

void FakeChild::silent() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

std::vector<FakeChild::Request> FakeChild::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeChild::serve() {
  while (!stop_) {
    if (!readable(listener_, 50)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    handle(fd);
    ::close(fd);
  }
}

// One request per connection: the head, then as many body bytes as Content-Length says, each
// wait bounded.
void FakeChild::handle(int fd) {
  std::string bytes;
  std::size_t headEnd = std::string::npos;
  std::size_t bodyLength = 0;
  char buffer[4096];
  while (readable(fd, 2000)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The search covers all bytes so far, which finds a blank line split across two reads.
    if (headEnd == std::string::npos && (headEnd = bytes.find("\r\n\r\n")) != std::string::npos) {
      std::string lower;
      for (char c : bytes.substr(0, headEnd)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find("content-length:"); at != std::string::npos) bodyLength = std::stoul(lower.substr(at + 15));
    }
    // With a head of 100 bytes and Content-Length 20, the request is complete at 124 bytes, the
    // blank line's four included.
    if (headEnd != std::string::npos && bytes.size() >= headEnd + 4 + bodyLength) break;
  }
  std::string answer;
  bool silent;
  {
    std::lock_guard lock(mu_);
    // A request whose head never completed is not recorded, though it still gets an answer.
    if (headEnd != std::string::npos) requests_.push_back({bytes.substr(0, headEnd), bytes.substr(headEnd + 4)});
    answer = answer_;
    silent = silent_;
  }
  if (silent) {
    // Hold the connection until the client gives up (or 10 s pass).
    for (int i = 0; i < 200 && !stop_; ++i) {
      if (readable(fd, 50) && ::read(fd, buffer, sizeof buffer) <= 0) break;
    }
    return;
  }
  (void)!::write(fd, answer.data(), answer.size());
}

Recorders::Recorders(const std::string& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }

void Recorders::add(const std::string& name, const std::string& then) {
  const std::string script = dir_ + "/" + name;
  // Every argument is followed by a tab, so empty arguments survive and a call without arguments
  // leaves an empty line. The script's exit status comes from the text in then.
  writeFile(script, "#!/bin/sh\nline=''\nfor a in \"$@\"; do line=\"$line$a\t\"; done\nprintf '%s\\n' \"$line\" >> '" +
                        dir_ + "/" + name + ".calls'\n" + then + "\n");
  ::chmod(script.c_str(), 0755);
}

std::string Recorders::path() const { return dir_ + ":/usr/bin:/bin"; }

std::vector<std::vector<std::string>> Recorders::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(readFile(dir_ + "/" + name + ".calls"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    // A line of a, tab, tab, b, tab gives three arguments: a, an empty one and b.
    for (std::size_t start = 0, tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      args.push_back(line.substr(start, tab - start));
    }
    calls.push_back(args);
  }
  return calls;
}

std::vector<std::vector<std::string>> Recorders::waitForCalls(const std::string& name, std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto found = calls(name);
  while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = calls(name);
  }
  return found;
}

DesktopHome::DesktopHome() : dir_(home_ / "state"), recorders_(home_ / "bin") {
  recorders_.add("xdg-open");
  recorders_.add("zenity");
  env_ = {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", ""}, {"LC_ALL", ""},        {"LC_MESSAGES", ""},
          {"LANG", "C"},          {"DISPLAY", ""},         {"WAYLAND_DISPLAY", ""}, {"PATH", recorders_.path()},
          {"XDG_RUNTIME_DIR", home_.path()}};
}

ProcessResult DesktopHome::desktop(const std::vector<std::string>& args, int timeoutSeconds) {
  std::vector<std::string> argv{relayProgram(), "desktop", "--config-dir", dir_};
  // Extra arguments come after --config-dir; a test that passes a second --config-dir relies on
  // the later one winning.
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, env_, timeoutSeconds);
}

void DesktopHome::writeRecord(const std::string& url, const std::string& ownerToken) {
  std::filesystem::create_directories(dir_);
  // Both values go into the JSON unescaped, so they must hold no quotes or backslashes.
  writeFile(dir_ + "/desktop.json", "{\n  \"ownerToken\": \"" + ownerToken + "\",\n  \"url\": \"" + url + "\"\n}\n");
}

std::string relayProgram() { return builtProgram("cmd/tavrin-relay/tavrin-relay"); }

bool waitForFile(const std::string& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavrin::test
