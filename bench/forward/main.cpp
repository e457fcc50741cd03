// The forwarding benchmark's load tool.
//   forward_load serve PORT
//       the service every forward leads to (see service.hpp)
//   forward_load free-ports N
//       N ports that were free a moment ago, one a line
//   forward_load compare [--mib N] [--rounds R] [--connections K] [--gap-ms G] [--burst B]
//                        [--idle I] [--exchanges E] [--versus NAME] NAME=PORT[:PID,...] ...
//       the same measurements through every named port by the same client, round by round in turn
//       so that drift of the machine touches all alike; the first name is the reference (a direct
//       connection to the service). PIDs are the processes that carry the forward, server side
//       first: their CPU is counted (per GiB of bulk, and per short connection of each kind), and the
//       memory each side holds per idle connection.
//       Short connections meet both kinds of service: one that answers and closes, one that answers
//       and waits for the client to close. Fairness: 16 connections each making E one-byte round
//       trips one after another, alone and beside one bulk download, their p99.
//       --versus: the peer every other forward is set against in the ratio lines.
//   forward_load stuck PORT COUNT PID[,PID...]
//       the resident memory of the processes before, with COUNT connections through PORT that ask
//       for an endless download and never read it (once it stops growing), and 10 s after they
//       all closed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <chrono>
#include <vector>

#include "probes.hpp"
#include "process_cpu.hpp"
#include "service.hpp"
#include "socket_io.hpp"

namespace {

using namespace tavrin::bench;

struct Target {
  std::string name;
  std::uint16_t port = 0;
  std::vector<pid_t> pids;
  std::vector<double> upload, download;  // MiB/s per round
  double cpuSeconds = 0;
  double bulkGiB = 0;
  // Per kind of service (answer and close, answer and wait).
  std::vector<double> oneAtATime[2];  // microseconds until the whole answer
  double atOnce[2] = {0, 0};          // short connections per second, 16 at once
  double cpuMicros[2] = {0, 0};       // CPU of the carrying processes per such connection
  std::vector<double> alone, besideBulk;  // round trips of 16 connections, microseconds
  std::vector<double> idleKiB;    // per idle connection, per pid
  bool failed = false;
};

struct Settings {
  std::uint64_t mib = 512;
  int rounds = 3;
  int connections = 200;
  int gapMs = 20;
  int burst = 4000;  // short connections, kBurstWorkers at once
  int idle = 200;    // connections held idle for the memory figure
  int exchanges = 200;  // round trips of each of the 16 connections of the fairness figure
  std::string versus;
};

constexpr int kBurstWorkers = 16;
constexpr Service kServices[2] = {Service::answerAndClose, Service::answerAndWait};

std::optional<Target> parseTarget(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  Target target;
  target.name = std::string(text.substr(0, eq));
  std::string rest(text.substr(eq + 1));
  auto colon = rest.find(':');
  target.port = static_cast<std::uint16_t>(std::atoi(rest.substr(0, colon).c_str()));
  if (target.port == 0) return std::nullopt;
  for (std::size_t at = colon; at != std::string::npos;) {
    std::size_t next = rest.find(',', at + 1);
    target.pids.push_back(static_cast<pid_t>(std::atoi(rest.substr(at + 1, next - at - 1).c_str())));
    at = next;
  }
  return target;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

void measureBulk(Target& target, const Settings& settings) {
  const std::uint64_t bytes = settings.mib << 20;
  const double before = target.pids.empty() ? 0 : treeCpuSeconds(target.pids);
  auto up = uploadSeconds(target.port, bytes);
  auto down = downloadSeconds(target.port, bytes);
  if (!up || !down) {
    target.failed = true;
    return;
  }
  if (!target.pids.empty()) target.cpuSeconds += treeCpuSeconds(target.pids) - before;
  target.bulkGiB += 2.0 * static_cast<double>(settings.mib) / 1024.0;
  target.upload.push_back(static_cast<double>(settings.mib) / *up);
  target.download.push_back(static_cast<double>(settings.mib) / *down);
}

void measureIdleMemory(Target& target, const Settings& settings) {
  std::vector<std::int64_t> before;
  for (pid_t pid : target.pids) before.push_back(treeResidentBytes({pid}));
  IdleConnections idle(target.port, settings.idle);
  if (!idle.ok()) {
    target.failed = true;
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (std::size_t i = 0; i < target.pids.size(); ++i) {
    target.idleKiB.push_back(static_cast<double>(treeResidentBytes({target.pids[i]}) - before[i]) / 1024.0 / settings.idle);
  }
}

void printRatios(const std::vector<Target>& targets, const Settings& settings) {
  auto peer = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.name == settings.versus; });
  if (peer == targets.end() || peer->failed) return;
  const double peerUp = quantile(peer->upload, 0.5), peerDown = quantile(peer->download, 0.5);
  auto p50 = [](const Target& t, int kind) { return quantile(t.oneAtATime[kind], 0.5); };
  for (std::size_t i = 1; i < targets.size(); ++i) {
    const Target& t = targets[i];
    if (&t == &*peer || t.failed) continue;
    std::printf("%s / %s: close: 16 at once %.2fx, one at a time p50 %.2fx, CPU per connection %.2fx; wait: 16 at once "
                "%.2fx, one at a time p50 %.2fx, CPU per connection %.2fx; up %.2fx, down %.2fx; p99 beside bulk %.2fx\n",
                t.name.c_str(), peer->name.c_str(), t.atOnce[0] / peer->atOnce[0], p50(t, 0) / p50(*peer, 0),
                t.cpuMicros[0] / peer->cpuMicros[0], t.atOnce[1] / peer->atOnce[1], p50(t, 1) / p50(*peer, 1),
                t.cpuMicros[1] / peer->cpuMicros[1], quantile(t.upload, 0.5) / peerUp,
                quantile(t.download, 0.5) / peerDown,
                quantile(t.besideBulk, 0.99) / quantile(peer->besideBulk, 0.99));
  }
}

void printTable(const std::vector<Target>& targets, const Settings& settings) {
  std::printf("forward benchmark, one client for every peer: %d short connections %d at once; %d new connections one "
              "at a time, %d ms apart (connect, 1 request byte, a %zu-byte answer); each against a service that "
              "answers and closes (close) and one that waits for the client to close (wait); %llu MiB each way, "
              "median of %d rounds; %d idle connections; %d connections making %d round trips each, alone and "
              "beside a bulk download\n",
              settings.burst, kBurstWorkers, settings.connections, settings.gapMs, kAnswerSize,
              static_cast<unsigned long long>(settings.mib), settings.rounds, settings.idle, kBurstWorkers,
              settings.exchanges);
  std::printf("%-12s %10s %16s %10s %16s %13s %9s %9s %18s %16s %9s\n", "peer", "close 16/s", "close p50/p99",
              "wait 16/s", "wait p50/p99", "CPU us/conn", "up MiB/s", "down MiB/s", "p99 alone/beside", "KiB/conn srv/cli",
              "CPU s/GiB");
  for (const Target& t : targets) {
    if (t.failed) {
      std::printf("%-12s failed\n", t.name.c_str());
      continue;
    }
    char latency[2][32], fair[32], memory[32] = "-", cpu[16] = "-", perConnection[32] = "-";
    for (int kind = 0; kind < 2; ++kind) {
      std::snprintf(latency[kind], sizeof latency[kind], "%.0f/%.0f us", quantile(t.oneAtATime[kind], 0.5),
                    quantile(t.oneAtATime[kind], 0.99));
    }
    std::snprintf(fair, sizeof fair, "%.0f/%.0f us", quantile(t.alone, 0.99), quantile(t.besideBulk, 0.99));
    if (t.idleKiB.size() == 1) std::snprintf(memory, sizeof memory, "%.1f", t.idleKiB[0]);
    if (t.idleKiB.size() >= 2) std::snprintf(memory, sizeof memory, "%.1f/%.1f", t.idleKiB[0], t.idleKiB[1]);
    if (!t.pids.empty()) {
      std::snprintf(cpu, sizeof cpu, "%.2f", t.cpuSeconds / t.bulkGiB);
      std::snprintf(perConnection, sizeof perConnection, "%.0f/%.0f", t.cpuMicros[0], t.cpuMicros[1]);
    }
    std::printf("%-12s %10.0f %16s %10.0f %16s %13s %9.0f %9.0f %18s %16s %9s\n", t.name.c_str(), t.atOnce[0], latency[0],
                t.atOnce[1], latency[1], perConnection, quantile(t.upload, 0.5), quantile(t.download, 0.5), fair, memory,
                cpu);
  }
  printRatios(targets, settings);
}

int compare(std::vector<Target> targets, const Settings& settings) {
  for (Target& t : targets) {
    // A small transfer first: connections, pools and TLS sessions are ready before timing starts.
    if (!uploadSeconds(t.port, 1 << 20)) t.failed = true;
  }
  for (int round = 0; round < settings.rounds; ++round) {
    for (Target& t : targets) {
      if (!t.failed) measureBulk(t, settings);
    }
  }
  for (int kind = 0; kind < 2; ++kind) {
    for (Target& t : targets) {
      if (t.failed) continue;
      t.oneAtATime[kind] = exchangeMicros(t.port, kServices[kind], settings.connections, settings.gapMs);
      if (t.oneAtATime[kind].size() != static_cast<std::size_t>(settings.connections)) t.failed = true;
    }
    for (Target& t : targets) {
      if (t.failed) continue;
      const double before = t.pids.empty() ? 0 : treeCpuSeconds(t.pids);
      t.atOnce[kind] = exchangesPerSecond(t.port, kServices[kind], settings.burst, kBurstWorkers);
      if (t.atOnce[kind] == 0) t.failed = true;
      if (!t.pids.empty()) t.cpuMicros[kind] = (treeCpuSeconds(t.pids) - before) * 1e6 / settings.burst;
    }
  }
  for (Target& t : targets) {
    if (t.failed) continue;
    t.alone = roundTripsMicros(t.port, kBurstWorkers, settings.exchanges, false);
    t.besideBulk = roundTripsMicros(t.port, kBurstWorkers, settings.exchanges, true);
    if (t.alone.empty() || t.besideBulk.empty()) t.failed = true;
  }
  for (Target& t : targets) {
    if (!t.failed) measureIdleMemory(t, settings);
  }
  printTable(targets, settings);
  return std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.failed; }) ? 1 : 0;
}

// All held open together, so that no two are the same, then released.
int printFreePorts(int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    auto [fd, port] = listenLoopback(0);
    if (fd < 0) return 1;
    held.push_back(fd);
    std::printf("%d\n", port);
  }
  for (int fd : held) ::close(fd);
  return 0;
}

// Resident KiB of each process, in order.
std::vector<long long> residentKiB(const std::vector<pid_t>& pids) {
  std::vector<long long> kib;
  for (pid_t pid : pids) kib.push_back(treeResidentBytes({pid}) / 1024);
  return kib;
}

void printResident(const char* when, const std::vector<long long>& kib) {
  std::printf("%-28s", when);
  for (long long k : kib) std::printf(" %9.1f MiB", static_cast<double>(k) / 1024.0);
  std::printf("\n");
}

int stuck(std::uint16_t port, int count, const std::vector<pid_t>& pids) {
  using namespace std::chrono_literals;
  printResident("before", residentKiB(pids));
  {
    StuckReaders readers(port, count);
    if (!readers.ok()) {
      std::fprintf(stderr, "a stuck reader could not connect\n");
      return 1;
    }
    // Until the total has not grown by 1% in each of three two-second spells in a row (the windows
    // are full: with a thousand readers, one quiet spell came now and then while they still filled),
    // at most two minutes.
    std::vector<long long> last = residentKiB(pids);
    for (int i = 0, quiet = 0; i < 60 && quiet < 3; ++i) {
      std::this_thread::sleep_for(2s);
      auto now = residentKiB(pids);
      long long a = 0, b = 0;
      for (std::size_t k = 0; k < now.size(); ++k) a += last[k], b += now[k];
      last = now;
      quiet = b <= a + a / 100 ? quiet + 1 : 0;
    }
    char when[64];
    std::snprintf(when, sizeof when, "with %d stuck readers", count);
    printResident(when, last);
  }
  std::this_thread::sleep_for(10s);
  printResident("10 s after they closed", residentKiB(pids));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: forward_load serve PORT\n"
               "       forward_load free-ports N\n"
               "       forward_load compare [--mib N] [--rounds R] [--connections K] [--gap-ms G] [--burst B] [--idle I]\n"
               "                            [--exchanges E] [--versus NAME] NAME=PORT[:PID,...] ...\n"
               "       forward_load stuck PORT COUNT PID[,PID...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") serve(static_cast<std::uint16_t>(std::atoi(std::string(args[1]).c_str())));
  if (args.size() == 2 && args[0] == "free-ports") return printFreePorts(std::atoi(std::string(args[1]).c_str()));
  if (args.size() == 4 && args[0] == "stuck") {
    std::vector<pid_t> pids;
    std::string list(args[3]);
    for (std::size_t at = 0; at < list.size();) {
      auto comma = list.find(',', at);
      pids.push_back(static_cast<pid_t>(std::atoi(list.substr(at, comma - at).c_str())));
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return stuck(static_cast<std::uint16_t>(std::atoi(std::string(args[1]).c_str())), std::atoi(std::string(args[2]).c_str()), pids);
  }
  if (args.empty() || args[0] != "compare") return usage();
  Settings settings;
  std::vector<Target> targets;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto number = [&]() { return i + 1 < args.size() ? std::atoi(std::string(args[++i]).c_str()) : 0; };
    if (args[i] == "--mib") {
      settings.mib = static_cast<std::uint64_t>(std::max(1, number()));
    } else if (args[i] == "--rounds") {
      settings.rounds = std::max(1, number());
    } else if (args[i] == "--connections") {
      settings.connections = std::max(1, number());
    } else if (args[i] == "--gap-ms") {
      settings.gapMs = std::max(0, number());
    } else if (args[i] == "--burst") {
      settings.burst = std::max(1, number());
    } else if (args[i] == "--idle") {
      settings.idle = std::max(1, number());
    } else if (args[i] == "--exchanges") {
      settings.exchanges = std::max(1, number());
    } else if (args[i] == "--versus" && i + 1 < args.size()) {
      settings.versus = std::string(args[++i]);
    } else if (auto target = parseTarget(args[i])) {
      targets.push_back(std::move(*target));
    } else {
      return usage();
    }
  }
  if (targets.empty()) return usage();
  return compare(std::move(targets), settings);
}
