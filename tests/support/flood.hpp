// A flood of connections from one loopback source: `count` connections to 127.0.0.1:`port`, each
// sending `opening` first (nothing, a piece of a hello, a whole one) and then nothing more. A
// connection the server closes is opened again, at most `reopensPerSecond` a second, so the flood
// keeps its size for as long as it runs, on a thread of its own, until it goes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace tavrin::test {

// A whole ClientHello naming `serverName`, as a TLS client's first flight, made without a socket.
std::string clientHelloFor(const std::string& serverName);

class Flood {
 public:
  Flood(std::string source, int port, int count, std::string opening, int reopensPerSecond = 500);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections opened so far, the first ones included.
  long opened() const { return opened_.load(); }

 private:
  void run();

  const std::string source_;
  const int port_;
  const std::string opening_;
  const int reopensPerSecond_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
  std::atomic<long> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavrin::test
