#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace tavrin::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

void setTimeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

IoThreads::IoThreads(int count) : io_(std::make_unique<boost::asio::io_context>()) {
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([io = io_.get()] {
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    });
  }
}

IoThreads::~IoThreads() {
  io_->stop();
  for (std::thread& thread : threads_) thread.join();
}

EchoServer::EchoServer() {
  listener_ = listenOnLoopback(port_);
  thread_ = std::thread([this, fd = listener_] {
    for (;;) {
      int peer = ::accept(fd, nullptr, nullptr);
      if (peer < 0) return;  // the listener was shut down
      ++accepted_;
      std::thread([peer] {
        setTimeouts(peer, 10);
        char buffer[16384];
        for (;;) {
          ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          if (::send(peer, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        ::shutdown(peer, SHUT_WR);
        ::close(peer);
      }).detach();
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

// Picked below the kernel's range for the local ports of outgoing connections (32768 and up), so
// that no client socket of a test running beside this one can take the port before it is used; a
// port is bound once to see it is free, then released.
int freePort() {
  thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = below(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  int port = 0;
  int fd = listenOnLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool waitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (TcpClient(port, 1).connected()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TcpClient::TcpClient(int port, int timeoutSeconds) : TcpClient("127.0.0.1", port, timeoutSeconds) {}

TcpClient::TcpClient(const std::string& ipv4, int port, int timeoutSeconds) {
  sockaddr_in address = loopback(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  setTimeouts(fd_, timeoutSeconds);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpClient::TcpClient(Adopt socket, int timeoutSeconds) : fd_(socket.fd) {
  if (fd_ < 0) return;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  setTimeouts(fd_, timeoutSeconds);
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string TcpClient::read(std::size_t count) {
  std::string bytes;
  char buffer[16384];
  while (fd_ >= 0 && bytes.size() < count) {
    ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string TcpClient::readToEnd(bool* ended) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = fd_ >= 0 ? ::recv(fd_, buffer, sizeof buffer, 0) : -1;
    if (n <= 0) {
      if (ended != nullptr) *ended = n == 0 || (fd_ >= 0 && errno == ECONNRESET);
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void TcpClient::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

int TcpClient::socksConnect(const std::string& host, int port) {
  if (!send(std::string("\x05\x01\x00", 3)) || read(2) != std::string("\x05\x00", 2)) return -1;
  std::string request("\x05\x01\x00", 3);
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&address), 4);
  } else {
    if (host.empty() || host.size() > 255) return -1;
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  if (!send(request)) return -1;
  std::string reply = read(10);  // version, code, reserved, an IPv4 address and port
  return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
}

TcpListener::TcpListener() { fd_ = listenOnLoopback(port_); }

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TcpClient> TcpListener::accept(int timeoutMs, int timeoutSeconds) {
  pollfd waiting{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&waiting, 1, timeoutMs) != 1) return nullptr;
  int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return nullptr;
  return std::make_unique<TcpClient>(TcpClient::Adopt{peer}, timeoutSeconds);
}

}  // namespace tavrin::test
