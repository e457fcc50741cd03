#include "support/loopback.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <random>

#include "support/socket.hpp"

namespace tavrin::test {
namespace {

using net::lastSocketError;
using net::receive;
using net::sendNoSignal;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

NativeSocket listenOnLoopback(int& port) {
  NativeSocket fd = openTcpSocket();
  sockaddr_in address = loopback(0);
  if (fd == kInvalidSocket || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd != kInvalidSocket) closeSocket(fd);
    return kInvalidSocket;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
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
      NativeSocket peer = ::accept(fd, nullptr, nullptr);
      if (peer == kInvalidSocket) return;  // the listener was shut down
      ++accepted_;
      std::thread([peer] {
        setSocketTimeouts(peer, 10);
        char buffer[16384];
        for (;;) {
          long got = net::receive(peer, buffer, sizeof buffer);
          if (got <= 0) break;
          if (net::sendNoSignal(peer, buffer, static_cast<std::size_t>(got)) != got) break;
        }
        ::shutdown(peer, kShutdownSend);
        closeSocket(peer);
      }).detach();
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(listener_, kShutdownBoth);
  closeSocket(listener_);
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
    NativeSocket fd = openTcpSocket();
    sockaddr_in address = loopback(port);
    const bool free = fd != kInvalidSocket && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd != kInvalidSocket) closeSocket(fd);
    if (free) return port;
  }
  int port = 0;
  NativeSocket fd = listenOnLoopback(port);
  if (fd != kInvalidSocket) closeSocket(fd);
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
  fd_ = openTcpSocket();
  if (fd_ == kInvalidSocket) return;
  setSocketTimeouts(fd_, timeoutSeconds);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(fd_);
    fd_ = kInvalidSocket;
  }
}

TcpClient::TcpClient(From source, int port, int timeoutSeconds) {
  sockaddr_in local = loopback(0);
  if (::inet_pton(AF_INET, source.ipv4.c_str(), &local.sin_addr) != 1) return;
  sockaddr_in address = loopback(port);
  fd_ = openTcpSocket();
  if (fd_ == kInvalidSocket) return;
  setSocketTimeouts(fd_, timeoutSeconds);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(fd_);
    fd_ = kInvalidSocket;
  }
}

TcpClient::TcpClient(Adopt socket, int timeoutSeconds) : fd_(socket.fd) {
  if (fd_ == kInvalidSocket) return;
  makeBlocking(fd_);
  setSocketTimeouts(fd_, timeoutSeconds);
}

TcpClient::~TcpClient() {
  if (fd_ != kInvalidSocket) closeSocket(fd_);
}

bool TcpClient::quiet() const { return fd_ != kInvalidSocket && !waitReadable(fd_, 0); }

bool TcpClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ != kInvalidSocket && sent < bytes.size()) {
    long n = net::sendNoSignal(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ != kInvalidSocket;
}

std::string TcpClient::read(std::size_t count) {
  std::string bytes;
  char buffer[16384];
  while (fd_ != kInvalidSocket && bytes.size() < count) {
    long n = net::receive(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string TcpClient::readToEnd(bool* ended) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    long n = fd_ != kInvalidSocket ? net::receive(fd_, buffer, sizeof buffer) : -1;
    if (n <= 0) {
      if (ended != nullptr) {
        *ended = n == 0 || (fd_ != kInvalidSocket && lastSocketError() == kConnectionReset);
      }
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void TcpClient::shutdownSend() {
  if (fd_ != kInvalidSocket) ::shutdown(fd_, kShutdownSend);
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
  if (fd_ != kInvalidSocket) closeSocket(fd_);
}

std::unique_ptr<TcpClient> TcpListener::accept(int timeoutMs, int timeoutSeconds) {
  if (fd_ == kInvalidSocket || !waitReadable(fd_, timeoutMs)) return nullptr;
  NativeSocket peer = acceptSocket(fd_);
  if (peer == kInvalidSocket) return nullptr;
  return std::make_unique<TcpClient>(TcpClient::Adopt{peer}, timeoutSeconds);
}

}  // namespace tavrin::test
