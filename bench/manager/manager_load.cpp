// The two loads of bench/manager/run.sh that wrk cannot make:
//   manager_load storm PORT SECONDS CONNECTIONS  failing sign-ins from many loopback addresses
//     (127.0.0.2 and up, so the per-address limit lets each of them cost a key derivation);
//     prints "storm <sign-ins> <401 answers> <429 answers> <errors>".
//   manager_load idle PORT COUNT PID  opens COUNT idle connections (two from each of the loopback
//     addresses 127.0.0.2 and up) and prints the server's resident memory before and after:
//     "idle <count> <kib before> <kib after>".
//   manager_load keepalive PORT COUNT TARGET  COUNT GETs of TARGET one after another on one kept
//     HTTPS connection, each timed from its first byte sent to the last byte of its answer:
//     "keepalive <answers> <p50 us> <p99 us> <max us> <errors>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectFrom(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  if (!source.empty() && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return close(fd), -1;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<unsigned short>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return close(fd), -1;
  return fd;
}

// The status code of one answer read to its end (the server closes after "Connection: close").
int exchange(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
  return std::atoi(answer.c_str() + 9);
}

// One answer read whole through TLS: its head up to the blank line, then Content-Length bytes.
bool readAnswer(SSL* ssl, std::string& pending) {
  char buffer[16384];
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  if (pending.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  const auto length = pending.find("Content-Length: ");
  if (length == std::string::npos || length > headEnd) return false;
  const std::size_t total = headEnd + 4 + std::strtoul(pending.c_str() + length + 16, nullptr, 10);
  while (pending.size() < total) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  pending.erase(0, total);
  return true;
}

int keepAlive(int port, int count, const std::string& target) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  const int fd = connectFrom("", port);
  SSL_set_fd(ssl, fd);
  if (fd < 0 || SSL_connect(ssl) != 1) return std::fprintf(stderr, "keepalive: no TLS connection\n"), 1;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<double> micros;
  int errors = 0;
  std::string pending;
  for (int i = 0; i < count && errors == 0; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()) ||
        !readAnswer(ssl, pending)) {
      ++errors;
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("keepalive %zu %.0f %.0f %.0f %d\n", micros.size(), at(0.5), at(0.99), at(1.0), errors);
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);
  return 0;
}

long residentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: manager_load storm PORT SECONDS CONNECTIONS | idle PORT COUNT PID | keepalive PORT COUNT TARGET\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  if (mode == "keepalive") return keepAlive(port, std::atoi(argv[3]), argv[4]);
  if (mode == "idle") {
    const int count = std::atoi(argv[3]);
    const long before = residentKiB(argv[4]);
    std::vector<int> open;
    for (int i = 0; i < count; ++i) open.push_back(connectFrom("127.0.0." + std::to_string(2 + i / 2), port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB(argv[4]);
    std::printf("idle %d %ld %ld\n", count, before, after);
    for (int fd : open) close(fd);
    return 0;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  const int connections = std::atoi(argv[4]);
  const std::string body = R"({"password":"not the password"})";
  const std::string request = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<long> total{0}, refused{0}, limited{0}, errors{0};
  std::atomic<unsigned> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < connections; ++w) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        const unsigned n = next++;
        const std::string source = "127.0." + std::to_string(1 + n / 250 % 200) + "." + std::to_string(2 + n % 250);
        int fd = connectFrom(source, port);
        int status = fd < 0 ? -1 : exchange(fd, request);
        if (fd >= 0) close(fd);
        ++total;
        if (status == 401) ++refused;
        else if (status == 429) ++limited;
        else ++errors;
      }
    });
  }
  for (auto& t : workers) t.join();
  std::printf("storm %ld %ld %ld %ld\n", total.load(), refused.load(), limited.load(), errors.load());
  return 0;
}
