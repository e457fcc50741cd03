// The two loads of bench/manager/run.sh that wrk cannot make:
//   manager_load storm PORT SECONDS CONNECTIONS  failing sign-ins from many loopback addresses
//     (127.0.0.2 and up, so the per-address limit lets each of them cost a key derivation);
//     prints "storm <sign-ins> <401 answers> <429 answers> <errors>".
//   manager_load idle PORT COUNT PID  opens COUNT idle connections and prints the server's
//     resident memory before and after: "idle <count> <kib before> <kib after>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

long residentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return std::fprintf(stderr, "usage: manager_load storm PORT SECONDS CONNECTIONS | idle PORT COUNT PID\n"), 2;
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  if (mode == "idle") {
    const int count = std::atoi(argv[3]);
    const long before = residentKiB(argv[4]);
    std::vector<int> open;
    for (int i = 0; i < count; ++i) open.push_back(connectFrom("", port));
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
