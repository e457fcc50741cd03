// The public entry's cost, in one run on 127.0.0.1: a VLESS client pair straight to the proxy
// engine's inbound, and the same pair through the entry in front of it, dialled and handed over in-process:
//   direct:  SOCKS in -> [client] -> VLESS/TLS ---------------------> [tavrin-engine relay] -> source
//   entry:   SOCKS in -> [client] -> VLESS/TLS -> [frontend_entry] -> [tavrin-engine relay] -> source
//   handed:  SOCKS in -> [client] -> VLESS/TLS -> [flood_relay: entry hands over to its engine] -> source
// with our engine (tavrin-engine as connector) and v2ray as clients. For each path: one bulk
// stream, a burst of short connections, the time to the first byte of a new connection, and
// for the entry the resident memory per open spliced connection. The servers (the relay engine
// and the entry) share the first cores, the clients the next ones, and this program's load
// generator and source service the rest.
// Options: --bulk-mib=N --connections=N --workers=N --first-bytes=N --idle=N --rounds=N.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "number_flag.hpp"
#include "engines/proxy/documents.hpp"
#include "frontend/splice.hpp"
#include "load.hpp"
#include "proc_stats.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/v2ray.hpp"

namespace tavrin::bench {
namespace {

struct Settings {
  std::uint64_t bulkBytes = 1024ull << 20;
  int connections = 1000;
  int workers = 16;
  int firstBytes = 300;  // new connections, one after another, timed to their first byte
  int idle = 1000;
  int rounds = 3;
};

Settings readSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) { return numberFlag(arg, name); };
    if (auto v = value("--bulk-mib")) s.bulkBytes = static_cast<std::uint64_t>(*v) << 20;
    else if (auto v = value("--connections")) s.connections = static_cast<int>(*v);
    else if (auto v = value("--workers")) s.workers = static_cast<int>(*v);
    else if (auto v = value("--first-bytes")) s.firstBytes = std::max(1, static_cast<int>(*v));
    else if (auto v = value("--idle")) s.idle = static_cast<int>(*v);
    else if (auto v = value("--rounds")) s.rounds = std::max(1, static_cast<int>(*v));
    else {
      std::fprintf(stderr, "usage: frontend_bench [--bulk-mib=N] [--connections=N] [--workers=N] [--first-bytes=N] "
                           "[--idle=N] [--rounds=N]\n");
      std::exit(2);
    }
  }
  return s;
}

// Core lists "a-b": servers, clients, and this program.
struct Cores {
  std::string servers, clients, load;
  int loadFirst = 0, loadLast = 0;
};

Cores splitCores() {
  int n = static_cast<int>(std::max(3u, std::thread::hardware_concurrency()));
  int quarter = std::max(1, n * 4 / 15);
  auto range = [](int a, int b) { return std::to_string(a) + "-" + std::to_string(b); };
  return {range(0, quarter - 1), range(quarter, 2 * quarter - 1), range(2 * quarter, n - 1), 2 * quarter, n - 1};
}

// Every thread of `pid` onto `cores`.
bool pin(pid_t pid, const std::string& cores) {
  return test::runProcess({"/usr/bin/taskset", "-a", "-p", "-c", cores, std::to_string(pid)}).exitCode == 0;
}

void pinSelf(const Cores& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = cores.loadFirst; c <= cores.loadLast; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct Path {
  std::string name;
  Route route;
  pid_t relay;                 // the proxy engine at the end
  std::optional<pid_t> entry;  // the entry process on the way, if any
};

struct Figures {
  double mibPerSecond = 0;
  double connectionsPerSecond = 0;
  double firstByteMs = 0;
  int failed = 0;
  double entryKiBPerConnection = 0;
  double entryCpuPerConnectionUs = 0;  // the entry's CPU time per short connection
  double relayCpuPerConnectionUs = 0;  // the proxy engine's
  double entryCpuPerGiB = 0;           // the entry's CPU seconds per GiB of the bulk stream
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The entry's resident growth over `s.idle` open spliced connections, measured while it is fresh.
void measureEntryMemory(const Path& path, const Settings& s, Figures& f) {
  if (!path.entry) return;
  burst(path.route, 8, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::int64_t before = residentBytes(*path.entry);
  std::vector<std::unique_ptr<test::TcpClient>> open;
  for (int i = 0; i < s.idle; ++i) {
    if (auto c = openTunnel(path.route)) open.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!open.empty()) f.entryKiBPerConnection = static_cast<double>(residentBytes(*path.entry) - before) / 1024.0 / open.size();
  if (static_cast<int>(open.size()) != s.idle) std::fprintf(stderr, "%s: only %zu of %d connections opened\n", path.name.c_str(), open.size(), s.idle);
}

Figures measureTraffic(const Path& path, const Settings& s) {
  Figures f;
  double bulkCpuBefore = path.entry ? cpuSeconds(*path.entry) : 0;
  double seconds = bulkSeconds(path.route, s.bulkBytes);
  if (seconds > 0) f.mibPerSecond = static_cast<double>(s.bulkBytes) / (1 << 20) / seconds;
  if (path.entry) f.entryCpuPerGiB = (cpuSeconds(*path.entry) - bulkCpuBefore) / (static_cast<double>(s.bulkBytes) / (1ull << 30));
  double cpuBefore = path.entry ? cpuSeconds(*path.entry) : 0, relayBefore = cpuSeconds(path.relay);
  BurstResult b = burst(path.route, s.connections, s.workers);
  if (path.entry) f.entryCpuPerConnectionUs = (cpuSeconds(*path.entry) - cpuBefore) / s.connections * 1e6;
  f.relayCpuPerConnectionUs = (cpuSeconds(path.relay) - relayBefore) / s.connections * 1e6;
  f.connectionsPerSecond = b.completed / b.seconds;
  f.failed = b.failed;
  std::vector<double> times;
  for (int i = 0; i < s.firstBytes; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (openTunnel(path.route)) times.push_back(millisecondsSince(start));
    else ++f.failed;
  }
  f.firstByteMs = median(times);
  return f;
}

double ratio(double a, double b) { return b != 0 ? a / b : 0; }

int run(const Settings& s) {
  Cores cores = splitCores();
  pinSelf(cores);
  std::string v2ray = test::v2rayBinary();
  std::string engine = test::builtProgram("cmd/tavrin-engine/tavrin-engine");
  std::string entryProgram = test::builtProgram("bench/frontend/frontend_entry");
  std::string inProcessProgram = test::builtProgram("bench/frontend/flood_relay");
  if (v2ray.empty()) {
    std::fprintf(stderr, "frontend_bench: v2ray is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  const auto& certs = test::testCerts();
  SourceServer source;
  test::TempDir dir;

  // The relay's proxy engine, and the entry in front of it.
  int relayPort = test::freePort(), entryPort = test::freePort();
  std::string rule = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                     std::to_string(source.port()) + "]}";
  test::writeFile(dir / "relay.json", proxy::test::relayDocument(certs.serverCert, certs.serverKey, relayPort, rule));
  test::BackgroundProcess relay({engine, "proxy", dir / "relay.json"}, dir / "relay.log");
  test::BackgroundProcess entry({entryProgram, "127.0.0.1:" + std::to_string(entryPort), "127.0.0.1:" + std::to_string(relayPort), "relay.test"},
                                dir / "entry.log");

  // The relay's public side in one process, as serve runs it: the entry hands connections to its
  // own proxy engine instead of dialling one.
  int inProcessRelayPort = test::freePort(), inProcessPort = test::freePort();
  test::writeFile(dir / "in-process.json",
                  proxy::test::relayDocument(certs.serverCert, certs.serverKey, inProcessRelayPort, rule));
  test::BackgroundProcess inProcess({inProcessProgram, std::to_string(inProcessPort), dir / "in-process.json", "relay.test"},
                                    dir / "in-process.log");

  // Our connector to each, and a v2ray client to each.
  int ourDirect = test::freePort(), ourEntry = test::freePort(), ourInProcess = test::freePort();
  test::writeFile(dir / "direct.json", proxy::test::connectorDocument(ourDirect, relayPort, proxy::test::kAliceId, certs.caPem));
  test::writeFile(dir / "entry.json", proxy::test::connectorDocument(ourEntry, entryPort, proxy::test::kAliceId, certs.caPem));
  test::BackgroundProcess directClient({engine, "proxy", dir / "direct.json"}, dir / "direct.log");
  test::BackgroundProcess entryClient({engine, "proxy", dir / "entry.json"}, dir / "entry-client.log");
  test::writeFile(dir / "in-process-client.json",
                  proxy::test::connectorDocument(ourInProcess, inProcessPort, proxy::test::kAliceId, certs.caPem));
  test::BackgroundProcess inProcessClient({engine, "proxy", dir / "in-process-client.json"}, dir / "in-process-client.log");
  for (int port : {relayPort, entryPort, inProcessPort, ourDirect, ourEntry, ourInProcess}) {
    if (!test::waitForPort(port, 10000)) {
      std::fprintf(stderr, "frontend_bench: nothing answers on port %d:\n%s%s%s", port, test::readFile(dir / "relay.log").c_str(),
                   test::readFile(dir / "entry.log").c_str(), test::readFile(dir / "in-process.log").c_str());
      return 1;
    }
  }
  int v2rayDirect = test::freePort(), v2rayEntry = test::freePort(), v2rayInProcess = test::freePort();
  auto v2rayDirectClient = test::startV2RayClient(v2rayDirect, {"127.0.0.1", relayPort, proxy::test::kAliceId, "relay.test", certs.caFile});
  auto v2rayEntryClient = test::startV2RayClient(v2rayEntry, {"127.0.0.1", entryPort, proxy::test::kAliceId, "relay.test", certs.caFile});
  auto v2rayInProcessClient =
      test::startV2RayClient(v2rayInProcess, {"127.0.0.1", inProcessPort, proxy::test::kAliceId, "relay.test", certs.caFile});
  if (!v2rayDirectClient->ready() || !v2rayEntryClient->ready() || !v2rayInProcessClient->ready()) {
    std::fprintf(stderr, "frontend_bench: v2ray did not start:\n%s%s", v2rayDirectClient->output().c_str(),
                 v2rayEntryClient->output().c_str());
    return 1;
  }
  bool pinned = pin(relay.pid(), cores.servers) && pin(entry.pid(), cores.servers) && pin(inProcess.pid(), cores.servers);
  for (pid_t client : {directClient.pid(), entryClient.pid(), inProcessClient.pid(), v2rayDirectClient->pid(),
                       v2rayEntryClient->pid(), v2rayInProcessClient->pid()}) {
    pinned = pin(client, cores.clients) && pinned;
  }
  if (!pinned) std::fprintf(stderr, "frontend_bench: taskset failed; the figures are unpinned\n");

  const std::vector<Path> paths = {
      {"tavrin direct", {ourDirect, source.port()}, relay.pid(), std::nullopt},
      {"tavrin entry", {ourEntry, source.port()}, relay.pid(), entry.pid()},
      {"v2ray direct", {v2rayDirect, source.port()}, relay.pid(), std::nullopt},
      {"v2ray entry", {v2rayEntry, source.port()}, relay.pid(), entry.pid()},
      // The entry's CPU is the relay's here: "engine CPU" counts both.
      {"tavrin handed", {ourInProcess, source.port()}, inProcess.pid(), std::nullopt},
      {"v2ray handed", {v2rayInProcess, source.port()}, inProcess.pid(), std::nullopt},
  };
  std::printf("servers (relay engine, entry) on cores %s, clients on %s, load and source on %s\n", cores.servers.c_str(),
              cores.clients.c_str(), cores.load.c_str());
  std::printf("bulk %llu MiB in one stream; %d short connections by %d workers; first byte of %d connections one by one; "
              "%d open connections for memory; median of %d rounds\n",
              static_cast<unsigned long long>(s.bulkBytes >> 20), s.connections, s.workers, s.firstBytes, s.idle, s.rounds);
  std::vector<Figures> figures(paths.size());
  measureEntryMemory(paths[1], s, figures[1]);
  std::vector<std::vector<Figures>> rounds(paths.size());
  for (int r = 0; r < s.rounds; ++r) {
    for (std::size_t i = 0; i < paths.size(); ++i) rounds[i].push_back(measureTraffic(paths[i], s));
  }
  std::printf("%-14s %8s %8s %14s %15s %16s %17s %18s\n", "path", "MiB/s", "conn/s", "first byte ms", "entry KiB/conn",
              "entry CPU s/GiB", "entry CPU us/conn", "engine CPU us/conn");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto medianOf = [&](double Figures::*field) {
      std::vector<double> values;
      for (const Figures& f : rounds[i]) values.push_back(f.*field);
      return median(values);
    };
    Figures& f = figures[i];
    f.mibPerSecond = medianOf(&Figures::mibPerSecond);
    f.connectionsPerSecond = medianOf(&Figures::connectionsPerSecond);
    f.firstByteMs = medianOf(&Figures::firstByteMs);
    f.entryCpuPerConnectionUs = medianOf(&Figures::entryCpuPerConnectionUs);
    f.relayCpuPerConnectionUs = medianOf(&Figures::relayCpuPerConnectionUs);
    f.entryCpuPerGiB = medianOf(&Figures::entryCpuPerGiB);
    for (const Figures& round : rounds[i]) f.failed += round.failed;
    std::printf("%-14s %8.0f %8.0f %14.3f", paths[i].name.c_str(), f.mibPerSecond, f.connectionsPerSecond, f.firstByteMs);
    if (paths[i].entry) {
      if (f.entryKiBPerConnection > 0) std::printf(" %15.1f", f.entryKiBPerConnection);
      else std::printf(" %15s", "-");
      std::printf(" %16.2f %17.1f", f.entryCpuPerGiB, f.entryCpuPerConnectionUs);
    } else {
      std::printf(" %15s %16s %17s", "-", "-", "-");
    }
    std::printf(" %18.1f", f.relayCpuPerConnectionUs);
    if (f.failed > 0) std::printf("   (%d connections failed)", f.failed);
    std::printf("\n");
  }
  // Each client's direct path against its dialled entry and its in-process hand-over.
  for (std::size_t i = 0; i < 4; i += 2) {
    const Figures& direct = figures[i];
    for (const auto& [kind, through] : {std::pair{"entry", &figures[i + 1]}, std::pair{"handed", &figures[4 + i / 2]}}) {
      std::printf("%s client, %s / direct: throughput %.3fx, conn/s %.3fx, first byte %+.3f ms\n",
                  paths[i].name.substr(0, paths[i].name.find(' ')).c_str(), kind, ratio(through->mibPerSecond, direct.mibPerSecond),
                  ratio(through->connectionsPerSecond, direct.connectionsPerSecond), through->firstByteMs - direct.firstByteMs);
    }
  }
  std::printf("entry memory per open spliced connection: %.1f KiB resident while idle; while data moves, at most %zu KiB "
              "of buffers more\n",
              figures[1].entryKiBPerConnection, 2 * kSpliceBufferBytes / 1024);
  return 0;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) { return tavrin::bench::run(tavrin::bench::readSettings(argc, argv)); }
