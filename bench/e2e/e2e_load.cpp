// The end-to-end benchmark's load tool. It runs the home service inside the home host's network
// namespace and its clients inside the namespace each row names, so one process measures every
// path of the run in turn (bench/e2e/run.sh builds the hosts and the paths).
//   e2e_load --home-ns NS --service-port P [--mib N] [--rounds R] [--one-at-a-time K] [--gap-ms G]
//            [--connections C] [--workers W] [--open N] [--versus NAME] ROW...
//   ROW: NAME=NS:PORT[:RELAY_PIDS[:HOME_PIDS[:APP_PIDS]]]   a path entered at 127.0.0.1:PORT in
//        namespace NS; the pid lists (comma separated) are the processes that carry it on each side
//        (and the app's client in front of it), whose CPU and memory are counted with their
//        descendants. The first row is the reference; --versus names the peer the others are set
//        against, round by round.
// The service is bench/forward's. Each round, the rows taking turns: bulk both ways, then for each
// kind of service (answer and close; answer and wait for the client to close) C short connections
// by W workers at once and K one at a time G ms apart. Every figure is the rounds' range; the
// memory per open connection is measured once, while the processes are fresh.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

struct Settings {
  std::string homeNamespace;
  std::uint16_t servicePort = 0;
  std::uint64_t mib = 256;
  int rounds = 3;
  int oneAtATime = 200;
  int gapMs = 20;
  int connections = 1000;
  int workers = 16;
  int open = 500;
  std::string versus;
};

constexpr Service kServices[2] = {Service::answerAndClose, Service::answerAndWait};
constexpr const char* kServiceNames[2] = {"close", "wait"};

struct Row {
  std::string name, ns;
  std::uint16_t port = 0;
  std::vector<pid_t> relay, home, app;
  // One figure per round.
  std::vector<double> up, down, relayCpu, homeCpu;
  std::vector<double> atOnce[2], p50[2], p99[2];  // per kind of service; p50/p99 in microseconds
  std::vector<double> relayMicros[2], homeMicros[2], appMicros[2];  // CPU per short connection, at once
  double relayKiB = 0, homeKiB = 0;               // per open connection, once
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
  if (parts.size() > 4) row.app = pidList(parts[4]);
  return row.port != 0 ? std::optional(row) : std::nullopt;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// The rounds' figures as "low-high" (one figure when they agree at this precision).
std::string range(const std::vector<double>& values, double scale, int decimals) {
  if (values.empty()) return "-";
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  char a[32], b[32];
  std::snprintf(a, sizeof a, "%.*f", decimals, *low * scale);
  std::snprintf(b, sizeof b, "%.*f", decimals, *high * scale);
  return std::string(a) == b ? std::string(a) : std::string(a) + "-" + b;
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
    std::fprintf(stderr, "%s: a bulk transfer failed\n", row.name.c_str());
    row.failed = true;
    return;
  }
  const double gib = 2.0 * static_cast<double>(s.mib) / 1024.0;
  row.relayCpu.push_back((treeCpuSeconds(row.relay) - relayBefore) / gib);
  row.homeCpu.push_back((treeCpuSeconds(row.home) - homeBefore) / gib);
  row.up.push_back(static_cast<double>(s.mib) / *up);
  row.down.push_back(static_cast<double>(s.mib) / *down);
  for (int kind = 0; kind < 2; ++kind) {
    const double relayCpu = treeCpuSeconds(row.relay), homeCpu = treeCpuSeconds(row.home), appCpu = treeCpuSeconds(row.app);
    const double perSecond = exchangesPerSecond(row.port, kServices[kind], s.connections, s.workers);
    const double perConnection = 1e6 / s.connections;
    row.relayMicros[kind].push_back((treeCpuSeconds(row.relay) - relayCpu) * perConnection);
    row.homeMicros[kind].push_back((treeCpuSeconds(row.home) - homeCpu) * perConnection);
    row.appMicros[kind].push_back((treeCpuSeconds(row.app) - appCpu) * perConnection);
    auto micros = exchangeMicros(row.port, kServices[kind], s.oneAtATime, s.gapMs);
    if (perSecond == 0 || static_cast<int>(micros.size()) != s.oneAtATime) {
      std::fprintf(stderr, "%s, %s: %s of the short connections failed\n", row.name.c_str(), kServiceNames[kind],
                   perSecond == 0 ? "one at once" : "one one at a time");
      row.failed = true;
      return;
    }
    row.atOnce[kind].push_back(perSecond);
    row.p50[kind].push_back(quantile(micros, 0.5));
    row.p99[kind].push_back(quantile(micros, 0.99));
  }
}

std::string sideFigure(const std::vector<pid_t>& pids, const std::string& figure) { return pids.empty() ? "-" : figure; }

// Round by round, this row's figure over the peer's: "low-high".
std::string ratio(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> each;
  for (std::size_t i = 0; i < std::min(ours.size(), peer.size()); ++i) {
    if (peer[i] > 0) each.push_back(ours[i] / peer[i]);
  }
  return range(each, 1, 2) + "x";
}

void printRatios(const std::vector<Row>& rows, const Settings& s) {
  auto peer = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == s.versus; });
  if (peer == rows.end() || peer->failed) return;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (&r == &*peer || r.failed) continue;
    std::printf("%s / %s, round by round:", r.name.c_str(), peer->name.c_str());
    for (int kind = 0; kind < 2; ++kind) {
      std::printf(" %s: 16 at once %s, p50 %s;", kServiceNames[kind], ratio(r.atOnce[kind], peer->atOnce[kind]).c_str(),
                  ratio(r.p50[kind], peer->p50[kind]).c_str());
    }
    std::printf(" up %s, down %s; KiB per open connection relay %.2fx, home %.2fx\n", ratio(r.up, peer->up).c_str(),
                ratio(r.down, peer->down).c_str(), r.relayKiB / peer->relayKiB, r.homeKiB / peer->homeKiB);
  }
}

void printTable(const std::vector<Row>& rows, const Settings& s) {
  std::printf("end-to-end benchmark, %d rounds (each figure the rounds' low-high): %llu MiB each way; %d short "
              "connections by %d workers and %d one at a time %d ms apart (connect, 1 request byte, a %zu-byte "
              "answer), against a service that answers and closes (close) and one that waits for the client to "
              "close (wait); memory: %d open connections, once\n",
              s.rounds, static_cast<unsigned long long>(s.mib), s.connections, s.workers, s.oneAtATime, s.gapMs,
              kAnswerSize, s.open);
  std::printf("%-12s %10s %10s %12s %15s %12s %15s %11s %11s %9s %9s\n", "path", "up MiB/s", "down MiB/s",
              "close 16/s", "close p50/p99", "wait 16/s", "wait p50/p99", "relay s/GiB", "home s/GiB", "relay KiB",
              "home KiB");
  for (const Row& r : rows) {
    if (r.failed) {
      std::printf("%-12s failed\n", r.name.c_str());
      continue;
    }
    std::string latency[2];
    for (int kind = 0; kind < 2; ++kind) {
      latency[kind] = range(r.p50[kind], 1e-3, 2) + "/" + range(r.p99[kind], 1e-3, 1) + " ms";
    }
    char memory[2][32];
    std::snprintf(memory[0], sizeof memory[0], "%.1f", r.relayKiB);
    std::snprintf(memory[1], sizeof memory[1], "%.1f", r.homeKiB);
    std::printf("%-12s %10s %10s %12s %15s %12s %15s %11s %11s %9s %9s\n", r.name.c_str(), range(r.up, 1, 0).c_str(),
                range(r.down, 1, 0).c_str(), range(r.atOnce[0], 1, 0).c_str(), latency[0].c_str(),
                range(r.atOnce[1], 1, 0).c_str(), latency[1].c_str(), sideFigure(r.relay, range(r.relayCpu, 1, 2)).c_str(),
                sideFigure(r.home, range(r.homeCpu, 1, 2)).c_str(), sideFigure(r.relay, memory[0]).c_str(),
                sideFigure(r.home, memory[1]).c_str());
  }
  std::printf("CPU per short connection, %d at once (us; relay / home / the app's client):\n", s.workers);
  for (const Row& r : rows) {
    if (r.failed || r.relay.empty()) continue;
    std::printf("%-12s", r.name.c_str());
    for (int kind = 0; kind < 2; ++kind) {
      std::printf(" %s %s / %s / %s;", kServiceNames[kind], range(r.relayMicros[kind], 1, 0).c_str(),
                  range(r.homeMicros[kind], 1, 0).c_str(), range(r.appMicros[kind], 1, 0).c_str());
    }
    std::printf("\n");
  }
  printRatios(rows, s);
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_load --home-ns NS --service-port P [--mib N] [--rounds R] [--one-at-a-time K] [--gap-ms G]\n"
               "                [--connections C] [--workers W] [--open N] [--versus NAME]\n"
               "                NAME=NS:PORT[:RELAY_PIDS[:HOME_PIDS[:APP_PIDS]]] ...\n");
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
    else if (args[i] == "--one-at-a-time") s.oneAtATime = std::max(1, number());
    else if (args[i] == "--gap-ms") s.gapMs = std::max(0, number());
    else if (args[i] == "--connections") s.connections = std::max(1, number());
    else if (args[i] == "--workers") s.workers = std::max(1, number());
    else if (args[i] == "--open") s.open = std::max(1, number());
    else if (args[i] == "--versus") s.versus = text();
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
  printTable(rows, s);
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.failed; }) ? 1 : 0;
}
