// The end-to-end benchmark's load tool. It runs the home service inside the home host's network
// namespace and its clients inside the namespace each row names, so one process measures every
// path of the run in turn (bench/e2e/run.sh builds the hosts and the paths).
//   e2e_load --home-ns NS --service-port P [--mib N] [--rounds R] [--first-bytes K] [--gap-ms G]
//            [--connections C] [--workers W] [--open N] ROW...
//   ROW: NAME=NS:PORT[:RELAY_PIDS[:HOME_PIDS]]   a path entered at 127.0.0.1:PORT in namespace NS;
//        the pid lists (comma separated) are the processes that carry it on each side, whose CPU
//        and memory are counted with their descendants. The first row is the reference.
// The service is bench/forward's (ping, upload, download); every figure but the first bytes and
// the memory is the median of the rounds, the rows taking turns within each round.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../forward/probes.hpp"
#include "../forward/process_cpu.hpp"
#include "../forward/service.hpp"
#include "../forward/socket_io.hpp"

namespace {

using namespace tavrin::bench;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string homeNamespace;
  std::uint16_t servicePort = 0;
  std::uint64_t mib = 256;
  int rounds = 3;
  int firstBytes = 200;
  int gapMs = 20;
  int connections = 1000;
  int workers = 16;
  int open = 500;
};

struct Row {
  std::string name, ns;
  std::uint16_t port = 0;
  std::vector<pid_t> relay, home;
  std::vector<double> up, down, perSecond, relayCpu, homeCpu;  // per round
  std::vector<double> firstByte;                               // microseconds
  double relayKiB = 0, homeKiB = 0;                            // per open connection
  bool failed = false;
};

// This thread, and the threads it starts from now on, use the network namespace NAME.
bool enterNamespace(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

std::vector<pid_t> pidList(std::string_view text) {
  std::vector<pid_t> pids;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) pids.push_back(static_cast<pid_t>(std::atoi(std::string(text.substr(at, comma - at)).c_str())));
    at = comma + 1;
  }
  return pids;
}

std::optional<Row> parseRow(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::vector<std::string> parts;
  std::string rest(text.substr(eq + 1));
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t colon = std::min(rest.find(':', at), rest.size());
    parts.push_back(rest.substr(at, colon - at));
    at = colon + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  Row row;
  row.name = std::string(text.substr(0, eq));
  row.ns = parts[0];
  row.port = static_cast<std::uint16_t>(std::atoi(parts[1].c_str()));
  if (parts.size() > 2) row.relay = pidList(parts[2]);
  if (parts.size() > 3) row.home = pidList(parts[3]);
  return row.port != 0 ? std::optional(row) : std::nullopt;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// A connection whose every hop is open: one ping answered.
int pingedConnection(std::uint16_t port) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  char byte = kPing;
  if (!sendAll(fd, &byte, 1) || !readExactly(fd, &byte, 1)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `connections` short connections (open, one ping, close) by `workers` threads at once: per second.
double connectionsPerSecond(std::uint16_t port, int connections, int workers, bool& failed) {
  std::atomic<int> next{0}, completed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < connections) {
        int fd = pingedConnection(port);
        if (fd < 0) continue;
        ::close(fd);
        completed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (completed.load() != connections) failed = true;
  return completed.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident growth of each side over `count` open, pinged connections, per connection; measured
// while the processes are fresh, after a few connections have set up pools and runtimes.
void measureOpen(Row& row, int count) {
  for (int i = 0; i < 8; ++i) {
    if (int fd = pingedConnection(row.port); fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t relayBefore = treeResidentBytes(row.relay), homeBefore = treeResidentBytes(row.home);
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    if (int fd = pingedConnection(row.port); fd >= 0) open.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!open.empty()) {
    row.relayKiB = static_cast<double>(treeResidentBytes(row.relay) - relayBefore) / 1024.0 / open.size();
    row.homeKiB = static_cast<double>(treeResidentBytes(row.home) - homeBefore) / 1024.0 / open.size();
  }
  if (static_cast<int>(open.size()) != count) {
    std::fprintf(stderr, "%s: only %zu of %d connections opened\n", row.name.c_str(), open.size(), count);
    row.failed = true;
  }
  for (int fd : open) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void measureRound(Row& row, const Settings& s) {
  const std::uint64_t bytes = s.mib << 20;
  const double relayBefore = treeCpuSeconds(row.relay), homeBefore = treeCpuSeconds(row.home);
  auto up = uploadSeconds(row.port, bytes);
  auto down = downloadSeconds(row.port, bytes);
  if (!up || !down) {
    row.failed = true;
    return;
  }
  const double gib = 2.0 * static_cast<double>(s.mib) / 1024.0;
  row.relayCpu.push_back((treeCpuSeconds(row.relay) - relayBefore) / gib);
  row.homeCpu.push_back((treeCpuSeconds(row.home) - homeBefore) / gib);
  row.up.push_back(static_cast<double>(s.mib) / *up);
  row.down.push_back(static_cast<double>(s.mib) / *down);
  row.perSecond.push_back(connectionsPerSecond(row.port, s.connections, s.workers, row.failed));
}

std::string sideFigure(const std::vector<pid_t>& pids, double value, const char* format) {
  if (pids.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void printTable(const std::vector<Row>& rows, const Settings& s) {
  std::printf("end-to-end benchmark: %llu MiB each way per round, median of %d rounds; %d short connections by %d "
              "workers; first byte: %d new connections %d ms apart; memory: %d open connections\n",
              static_cast<unsigned long long>(s.mib), s.rounds, s.connections, s.workers, s.firstBytes, s.gapMs, s.open);
  std::printf("%-16s %9s %9s %14s %8s %11s %11s %11s %11s\n", "path", "up MiB/s", "down MiB/s", "1st byte p50/p99",
              "conn/s", "relay s/GiB", "home s/GiB", "relay KiB", "home KiB");
  for (const Row& r : rows) {
    if (r.failed) {
      std::printf("%-16s failed\n", r.name.c_str());
      continue;
    }
    char first[32];
    std::snprintf(first, sizeof first, "%.2f/%.2f ms", quantile(r.firstByte, 0.5) / 1000, quantile(r.firstByte, 0.99) / 1000);
    std::printf("%-16s %9.0f %9.0f %16s %8.0f %11s %11s %11s %11s\n", r.name.c_str(), median(r.up), median(r.down), first,
                median(r.perSecond), sideFigure(r.relay, median(r.relayCpu), "%.2f").c_str(),
                sideFigure(r.home, median(r.homeCpu), "%.2f").c_str(), sideFigure(r.relay, r.relayKiB, "%.1f").c_str(),
                sideFigure(r.home, r.homeKiB, "%.1f").c_str());
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_load --home-ns NS --service-port P [--mib N] [--rounds R] [--first-bytes K] [--gap-ms G]\n"
               "                [--connections C] [--workers W] [--open N] NAME=NS:PORT[:RELAY_PIDS[:HOME_PIDS]] ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Settings s;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto text = [&]() { return i + 1 < args.size() ? std::string(args[++i]) : std::string(); };
    auto number = [&]() { return std::atoi(text().c_str()); };
    if (args[i] == "--home-ns") s.homeNamespace = text();
    else if (args[i] == "--service-port") s.servicePort = static_cast<std::uint16_t>(number());
    else if (args[i] == "--mib") s.mib = static_cast<std::uint64_t>(std::max(1, number()));
    else if (args[i] == "--rounds") s.rounds = std::max(1, number());
    else if (args[i] == "--first-bytes") s.firstBytes = std::max(1, number());
    else if (args[i] == "--gap-ms") s.gapMs = std::max(0, number());
    else if (args[i] == "--connections") s.connections = std::max(1, number());
    else if (args[i] == "--workers") s.workers = std::max(1, number());
    else if (args[i] == "--open") s.open = std::max(1, number());
    else if (auto row = parseRow(args[i])) rows.push_back(std::move(*row));
    else return usage();
  }
  if (rows.empty() || s.homeNamespace.empty() || s.servicePort == 0) return usage();

  std::thread([&s] {
    if (!enterNamespace(s.homeNamespace)) {
      std::fprintf(stderr, "e2e_load: cannot enter namespace %s\n", s.homeNamespace.c_str());
      std::exit(1);
    }
    serve(s.servicePort);
  }).detach();
  // Ready once the paths that lead to it carry a ping (the tunnels may still be logging in).
  for (Row& row : rows) {
    if (!enterNamespace(row.ns)) {
      std::fprintf(stderr, "e2e_load: cannot enter namespace %s\n", row.ns.c_str());
      return 1;
    }
    int fd = -1;
    for (int i = 0; i < 300 && fd < 0; ++i) {
      fd = pingedConnection(row.port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0) {
      std::fprintf(stderr, "e2e_load: %s does not answer on port %u\n", row.name.c_str(), row.port);
      return 1;
    }
    ::close(fd);
  }
  for (Row& row : rows) {
    enterNamespace(row.ns);
    measureOpen(row, s.open);
    uploadSeconds(row.port, 1 << 20);  // TLS sessions and pools ready before timing starts
  }
  for (int round = 0; round < s.rounds; ++round) {
    for (Row& row : rows) {
      enterNamespace(row.ns);
      if (!row.failed) measureRound(row, s);
    }
  }
  for (Row& row : rows) {
    enterNamespace(row.ns);
    if (row.failed) continue;
    row.firstByte = exchangeMicros(row.port, Service::answerAndWait, s.firstBytes, s.gapMs);
    if (static_cast<int>(row.firstByte.size()) != s.firstBytes) row.failed = true;
  }
  printTable(rows, s);
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.failed; }) ? 1 : 0;
}
