/*
 * Measures a forward from the client's side: each probe opens its own loopback connections to a
 * port, sends the service's commands and times the replies on a steady clock. Bulk probes send a
 * command with a byte count, pings and short exchanges a single byte. The timing functions block
 * until their connections are closed again, while the two connection-holding classes keep theirs
 * until destruction. Failure is reported through the result, as an empty optional, a zero rate,
 * too few samples or a false ok flag, so callers have to check it.
 */
#include "probes.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "service.hpp"
#include "socket_io.hpp"

namespace tavrin::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The head is one command byte followed by the count. On success the caller owns the descriptor;
// on -1 there is nothing left to close.
int openCommand(std::uint16_t port, char command, std::uint64_t bytes) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  std::uint8_t head[9] = {static_cast<std::uint8_t>(command)};
  putCount(head + 1, bytes);
  if (!sendAll(fd, head, sizeof head)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The clock starts before the connect, so setting up the path is part of the time.
std::optional<double> uploadSeconds(std::uint16_t port, std::uint64_t bytes) {
  auto start = Clock::now();
  int fd = openCommand(port, kUpload, bytes);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(kChunk, 'u');
  bool ok = true;
  for (std::uint64_t left = bytes; ok && left > 0;) {
    std::size_t n = std::min<std::uint64_t>(left, kChunk);
    ok = sendAll(fd, buffer.data(), n);
    left -= n;
  }
  // A finished send only means the local kernel took the bytes. Waiting for the service's one-byte
  // reply keeps data still buffered along the path inside the measured time.
  char ack = 0;
  ok = ok && readExactly(fd, &ack, 1);
  double seconds = since(start);
  ::close(fd);
  return ok ? std::optional(seconds) : std::nullopt;
}

std::optional<double> downloadSeconds(std::uint16_t port, std::uint64_t bytes) {
  auto start = Clock::now();
  int fd = openCommand(port, kDownload, bytes);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(kChunk);
  std::uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = ::recv(fd, buffer.data(), kChunk, 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  double seconds = since(start);
  ::close(fd);
  // An early end or error leaves the total short, and a partial transfer gives no figure.
  return got == bytes ? std::optional(seconds) : std::nullopt;
}

namespace {

bool pingOnce(int fd) {
  char byte = kPing;
  return sendAll(fd, &byte, 1) && readExactly(fd, &byte, 1);
}

// Says on stderr what failed, for the first few failures of the run; false.
bool failed(const char* stage) {
  // Shared by all worker threads, hence atomic.
  static std::atomic<int> told{0};
  if (told.fetch_add(1) < 5) std::fprintf(stderr, "a short connection failed at its %s: %s\n", stage, std::strerror(errno));
  return false;
}

// Connect, ask, read the whole answer (the time of which goes to `answered`), then close as the
// kind of service expects.
bool exchange(std::uint16_t port, Service service, Clock::time_point* answered = nullptr) {
  int fd = connectLoopback(port);
  if (fd < 0) return failed("connect");
  const char request = service == Service::answerAndClose ? kAnswerAndClose : kAnswerAndWait;
  char answer[kAnswerSize];
  const char* stage = nullptr;
  if (!sendAll(fd, &request, 1)) stage = "request";
  else if (!readExactly(fd, answer, sizeof answer)) stage = "answer";
  // Taken before the wait for the service's close, so latency covers connect, request and answer
  // only.
  if (answered != nullptr) *answered = Clock::now();
  // Here the service must close first: recv has to return 0, and a further byte or an error counts
  // as a failure.
  if (stage == nullptr && service == Service::answerAndClose && ::recv(fd, answer, 1, 0) != 0) stage = "the service's close";
  ::close(fd);
  return stage == nullptr || failed(stage);
}

}  // namespace

double exchangesPerSecond(std::uint16_t port, Service service, int count, int workers) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // Workers draw tickets from one counter, so fast ones take more. With a count of 1000,
      // tickets 0 to 999 run and each worker stops at its first ticket beyond them.
      while (next.fetch_add(1) < count) {
        if (!exchange(port, service)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed > 0) std::fprintf(stderr, "%d of %d short connections failed\n", failed.load(), count);
  // A single failure voids the rate, since 0 is what callers test for.
  return failed > 0 ? 0 : count / since(start);
}

std::vector<double> roundTripsMicros(std::uint16_t port, int clients, int exchanges, bool besideBulk) {
  std::atomic<bool> stop{false}, failed{false};
  std::thread bulk;
  if (besideBulk) {
    // 2^50 bytes, far more than the run can drain, so the download does not finish before the
    // round trips do.
    int fd = openCommand(port, kDownload, std::uint64_t{1} << 50);
    if (fd < 0) return {};
    bulk = std::thread([fd, &stop] {
      std::vector<char> buffer(kChunk);
      while (!stop && ::recv(fd, buffer.data(), kChunk, 0) > 0) {
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the bulk stream is at full speed
  }
  // Sized before the threads start: each thread appends to its own element without a lock, and the
  // references stay valid.
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (auto& mine : samples) {
    threads.emplace_back([&] {
      int fd = connectLoopback(port);
      // This first ping is untimed and opens the whole path. A failure in one client stops the
      // others at their next check, and all samples are dropped.
      if (fd < 0 || !pingOnce(fd)) failed = true;
      for (int i = 0; !failed && i < exchanges; ++i) {
        auto start = Clock::now();
        if (!pingOnce(fd)) failed = true;
        mine.push_back(since(start) * 1e6);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  if (bulk.joinable()) bulk.join();
  if (failed) return {};
  std::vector<double> all;
  for (const auto& mine : samples) all.insert(all.end(), mine.begin(), mine.end());
  return all;
}

IdleConnections::IdleConnections(std::uint16_t port, int count) {
  for (int i = 0; i < count && ok_; ++i) {
    int fd = connectLoopback(port);
    // Stored before the ping, so the destructor also closes a connection whose ping failed.
    if (fd >= 0) fds_.push_back(fd);
    ok_ = fd >= 0 && pingOnce(fd);
  }
}

IdleConnections::~IdleConnections() {
  for (int fd : fds_) ::close(fd);
}

StuckReaders::StuckReaders(std::uint16_t port, int count) {
  for (int i = 0; i < count && ok_; ++i) {
    // Nothing ever reads from these descriptors, so the unread data piles up along the path.
    int fd = openCommand(port, kDownload, std::uint64_t{1} << 50);
    if (fd >= 0) fds_.push_back(fd);
    ok_ = fd >= 0;
  }
}

StuckReaders::~StuckReaders() {
  for (int fd : fds_) ::close(fd);
}

std::vector<double> exchangeMicros(std::uint16_t port, Service service, int count, int gapMs) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    auto start = Clock::now();
    Clock::time_point answered;
    // The gap is slept before the clock starts. Failed exchanges add no sample: two failures in
    // 200 return 198 values.
    if (exchange(port, service, &answered)) samples.push_back(std::chrono::duration<double>(answered - start).count() * 1e6);
  }
  return samples;
}

}  // namespace tavrin::bench
