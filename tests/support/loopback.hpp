// Network helpers for tests on 127.0.0.1: threads serving an io_context, an echo service, free
// ports, and a blocking client whose every wait is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin::test {

// An io_context served by `count` threads until destruction.
class IoThreads {
 public:
  explicit IoThreads(int count = 2);
  ~IoThreads();
  boost::asio::io_context& io() { return *io_; }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::thread> threads_;
};

// Echoes every byte it receives on 127.0.0.1 and ends its side when the peer ends; counts the
// connections it accepted.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  NativeSocket listener_ = kInvalidSocket;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port that was free a moment ago, below the range the kernel gives outgoing connections.
int freePort();

// Whether 127.0.0.1:`port` accepts a connection within `timeoutMs`, trying every 20 ms.
bool waitForPort(int port, int timeoutMs);

// A blocking TCP connection (to 127.0.0.1 unless told otherwise) whose reads and writes give up after `timeoutSeconds`.
class TcpClient {
 public:
  explicit TcpClient(int port, int timeoutSeconds = 5);
  // The same to another IPv4 address (one inside a network namespace the test made).
  TcpClient(const std::string& ipv4, int port, int timeoutSeconds = 5);
  // To 127.0.0.1 from another loopback address (127.0.0.2, say): another source, as a server counts them.
  struct From {
    std::string ipv4;
  };
  TcpClient(From source, int port, int timeoutSeconds = 5);
  // Takes over a connected socket (blocking from now on).
  struct Adopt {
    NativeSocket fd;
  };
  explicit TcpClient(Adopt socket, int timeoutSeconds = 5);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ != kInvalidSocket; }
  // Whether nothing has arrived, not even the end, at this moment (it does not wait).
  bool quiet() const;
  NativeSocket fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Exactly `count` bytes, or what came before the end, an error or the time limit.
  std::string read(std::size_t count);
  // Everything until the peer ends; `ended` says whether it did so (an end or a reset) in time.
  std::string readToEnd(bool* ended = nullptr);
  // Ends our sending side; reading goes on.
  void shutdownSend();
  // SOCKS5 without authentication, then CONNECT to an IPv4 address or a host name; the reply code
  // (-1 when the exchange broke off).
  int socksConnect(const std::string& host, int port);

 private:
  NativeSocket fd_ = kInvalidSocket;
};

// A listener on 127.0.0.1 whose connections are taken one at a time, each as a TcpClient.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  // The next connection, whose waits give up after `timeoutSeconds`; nullptr when none arrives
  // within `timeoutMs`.
  std::unique_ptr<TcpClient> accept(int timeoutMs = 5000, int timeoutSeconds = 5);

 private:
  NativeSocket fd_ = kInvalidSocket;
  int port_ = 0;
};

}  // namespace tavrin::test
