// What the desktop tests share: a stand-in for the child's manager on 127.0.0.1 that records what
// is posted to it, recorders that stand in for xdg-open and zenity on PATH, and a state directory
// with its own home folder.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

// Answers every request with one fixed answer, or (silent) never answers at all.
class FakeChild {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  FakeChild();
  ~FakeChild();
  FakeChild(const FakeChild&) = delete;
  FakeChild& operator=(const FakeChild&) = delete;

  int port() const { return port_; }
  // The raw answer: status line, headers and body.
  void answer(int status, const std::string& body, const std::string& extraHeaders = "");
  void silent();
  // Connections accepted so far (a refused address must leave this at 0).
  int connections() const { return connections_.load(); }
  std::vector<Request> requests();

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string answer_;
  bool silent_ = false;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Programs a test puts first on PATH: each records its arguments, one call per line with the
// arguments separated by tabs, in "<name>.calls" beside it.
class Recorders {
 public:
  explicit Recorders(const std::string& dir);
  // Adds a recorder; `then` is shell text it runs after recording (e.g. "exit 3").
  void add(const std::string& name, const std::string& then = "");
  std::string path() const;  // this folder, then the system's folders
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // Waits (up to 10 s) until `name` was called at least `count` times; its calls.
  std::vector<std::vector<std::string>> waitForCalls(const std::string& name, std::size_t count = 1) const;

 private:
  std::string dir_;
};

// A home folder with a state directory, the program run in it, and the recorders on PATH.
class DesktopHome {
 public:
  DesktopHome();
  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_.path(); }
  Recorders& recorders() { return recorders_; }
  // The environment of every run: this home, English texts, the recorders first on PATH and no
  // display (so errors go to standard error).
  std::map<std::string, std::string>& env() { return env_; }

  ProcessResult desktop(const std::vector<std::string>& args, int timeoutSeconds = 60);
  ProcessResult action(const std::string& name) { return desktop({"--action", name}); }
  // desktop.json with this url and owner token.
  void writeRecord(const std::string& url, const std::string& ownerToken = "owner-token-of-the-test");

 private:
  TempDir home_;
  std::string dir_;
  Recorders recorders_;
  std::map<std::string, std::string> env_;
};

std::string relayProgram();
// Waits (up to `seconds`) until the file exists.
bool waitForFile(const std::string& path, int seconds);

}  // namespace tavrin::test
