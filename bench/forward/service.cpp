#include "service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "socket_io.hpp"

namespace tavrin::bench {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

void answerPings(int fd) {
  char byte = 0;
  while (readExactly(fd, &byte, 1) && sendAll(fd, &byte, 1)) {
  }
}

void takeUpload(int fd, std::uint64_t count) {
  std::vector<char> buffer(kChunk);
  while (count > 0) {
    ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(count, kChunk), 0);
    if (n <= 0) return;
    count -= static_cast<std::uint64_t>(n);
  }
  sendAll(fd, "k", 1);
}

void giveDownload(int fd, std::uint64_t count) {
  std::vector<char> buffer(kChunk, 'x');
  while (count > 0) {
    std::size_t n = std::min<std::uint64_t>(count, kChunk);
    if (!sendAll(fd, buffer.data(), n)) return;
    count -= n;
  }
  ::shutdown(fd, SHUT_WR);
  char drain;
  while (::recv(fd, &drain, 1, 0) > 0) {
  }
}

void answer(int fd, bool wait) {
  const std::vector<char> answer(kAnswerSize, 'a');
  if (!sendAll(fd, answer.data(), answer.size()) || !wait) return;
  char drain;
  while (::recv(fd, &drain, 1, 0) > 0) {
  }
}

void session(int fd) {
  std::uint8_t head[9];
  if (readExactly(fd, head, 1)) {
    if (head[0] == kAnswerAndClose || head[0] == kAnswerAndWait) {
      answer(fd, head[0] == kAnswerAndWait);
    } else if (head[0] == kPing) {
      sendAll(fd, head, 1);
      answerPings(fd);
    } else if (readExactly(fd, head + 1, 8)) {
      if (head[0] == kUpload) takeUpload(fd, getCount(head + 1));
      if (head[0] == kDownload) giveDownload(fd, getCount(head + 1));
    }
  }
  ::close(fd);
}

}  // namespace

void serve(std::uint16_t port) {
  auto [listener, bound] = listenLoopback(port);
  if (listener < 0) {
    std::perror("forward_load serve");
    std::exit(1);
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(session, fd).detach();
  }
}

}  // namespace tavrin::bench
