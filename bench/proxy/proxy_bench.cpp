// The proxy engine side by side with v2ray and raw loopback TCP, in one run on 127.0.0.1:
//   our pair:  SOCKS in -> [tavrin-engine connector] -> VLESS/TLS -> [tavrin-engine relay] -> direct
//   v2ray:     SOCKS in -> [v2ray client]            -> VLESS/TLS -> [v2ray server]        -> freedom
//   mux rows:  SOCKS in -> [v2ray client, mux on]   -> VLESS/TLS -> [tavrin-engine relay] or [v2ray server]
//              (the app keeps a few connections and opens its streams inside them)
//   raw:       straight to the source service
// Through each: idle open connections, then rounds of one bulk stream and a burst of short
// connections; it prints throughput, connections per second, the engine processes' CPU per GiB
// and per connection and their memory per idle connection, and the ratios; for the mux rows also
// the relay side's own CPU and memory per open stream, ours against v2ray's server.
// The engine processes of both pairs run on the same `--cores` CPUs (`--first-cpu` to
// first-cpu+cores-1, 0 onwards by default, inherited from this program, which holds them while it
// starts them); the load clients and the source service run on the CPUs above them (or on
// `--load-cpus=A-B`, CPUs A to B), so they compete with neither pair. `--baseline=PATH` adds a third
// pair, another build's tavrin-engine on the same CPUs, taking its turn in every round (before and
// after a change); `--bounded` gives our relay's user a quota and a rate that never bind, so its
// rows show what a bounded user's checks cost. Options: --bulk-mib=N --connections=N --workers=N
// --idle=N --rounds=N --latency=N --gap-ms=N --cores=N --first-cpu=N --load-cpus=A-B
// --baseline=PATH --bounded. The one-at-a-time connections follow each other at once, or --gap-ms
// apart.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "number_flag.hpp"
#include "engines/proxy/documents.hpp"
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
  int idle = 2000;
  int rounds = 3;  // of traffic, the paths taking turns; each figure is the median of its rounds
  int latency = 300;  // connections one at a time, per round
  int gapMs = 0;      // between two of them; 20 lets each meet engines (and CPUs) at rest
  int cores = 4;
  int firstCpu = 0;
  int loadFirst = -1, loadLast = -1;  // the load's CPUs; every CPU above the engines' when unset
  std::string baseline;               // another build's tavrin-engine
  // Our relay's user gets a quota and a rate far above what the run moves, so that its rows show
  // what a bounded user's checks cost (the baseline's document stays as it was).
  bool bounded = false;
};

// "A-B" (or "A") after "--load-cpus=": the load's first and last CPU.
bool readCpuRange(const std::string& arg, Settings& s) {
  const std::string prefix = "--load-cpus=";
  if (arg.rfind(prefix, 0) != 0) return false;
  const char* text = arg.c_str() + prefix.size();
  char* end = nullptr;
  s.loadFirst = static_cast<int>(std::strtol(text, &end, 10));
  s.loadLast = *end == '-' ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : s.loadFirst;
  return true;
}

Settings readSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) { return numberFlag(arg, name); };
    if (auto v = value("--bulk-mib")) s.bulkBytes = static_cast<std::uint64_t>(*v) << 20;
    else if (auto v = value("--connections")) s.connections = static_cast<int>(*v);
    else if (auto v = value("--workers")) s.workers = static_cast<int>(*v);
    else if (auto v = value("--idle")) s.idle = static_cast<int>(*v);
    else if (auto v = value("--rounds")) s.rounds = std::max(1, static_cast<int>(*v));
    else if (auto v = value("--latency")) s.latency = std::max(1, static_cast<int>(*v));
    else if (auto v = value("--gap-ms")) s.gapMs = static_cast<int>(*v);
    else if (auto v = value("--cores")) s.cores = std::max(1, static_cast<int>(*v));
    else if (auto v = value("--first-cpu")) s.firstCpu = std::max(0, static_cast<int>(*v));
    else if (arg.rfind("--baseline=", 0) == 0) s.baseline = arg.substr(std::strlen("--baseline="));
    else if (arg == "--bounded") s.bounded = true;
    else if (readCpuRange(arg, s)) continue;
    else {
      std::fprintf(stderr, "usage: proxy_bench [--bulk-mib=N] [--connections=N] [--workers=N] [--idle=N] [--rounds=N] [--latency=N] [--gap-ms=N] "
                           "[--cores=N] [--first-cpu=N] [--load-cpus=A-B] [--baseline=PATH] [--bounded]\n");
      std::exit(2);
    }
  }
  return s;
}

// One path under test: where clients enter, and the engine processes on the way (none for raw).
struct Path {
  std::string name;
  Route route;
  std::optional<pid_t> client, server;
};

struct Figures {
  double mibPerSecond = 0;
  double connectionsPerSecond = 0;
  int failed = 0;
  double cpuPerGiB = 0;        // seconds of engine CPU per GiB moved
  double cpuPerThousand = 0;   // seconds of engine CPU per 1000 short connections
  double serverCpuPerGiB = 0;  // the same for the relay side alone
  double serverCpuPerThousand = 0;
  double clientKiBPerIdle = 0;  // resident growth per idle open connection
  double serverKiBPerIdle = 0;
  double p50Ms = 0, p99Ms = 0;  // one connection at a time
};

std::vector<pid_t> enginePids(const Path& path) {
  std::vector<pid_t> pids;
  if (path.client) pids.push_back(*path.client);
  if (path.server) pids.push_back(*path.server);
  return pids;
}

double kibGrowth(std::optional<pid_t> pid, std::int64_t before, int count) {
  if (!pid || count == 0) return 0;
  return static_cast<double>(residentBytes(*pid) - before) / 1024.0 / count;
}

// First, while the processes are fresh: the resident growth over `s.idle` open, idle connections
// (after a few connections, so that pools and runtimes are set up), which are then closed.
void measureIdle(const Path& path, const Settings& s, Figures& f) {
  burst(path.route, 8, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::int64_t clientBefore = path.client ? residentBytes(*path.client) : 0;
  std::int64_t serverBefore = path.server ? residentBytes(*path.server) : 0;
  std::vector<std::unique_ptr<test::TcpClient>> open;
  for (int i = 0; i < s.idle; ++i) {
    if (auto c = openTunnel(path.route)) open.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int count = static_cast<int>(open.size());
  f.clientKiBPerIdle = kibGrowth(path.client, clientBefore, count);
  f.serverKiBPerIdle = kibGrowth(path.server, serverBefore, count);
  if (count != s.idle) std::fprintf(stderr, "%s: only %d of %d idle connections opened\n", path.name.c_str(), count, s.idle);
}

// One round of traffic: the bulk stream (with the engines' CPU time over it), then the burst.
Figures measureTraffic(const Path& path, const Settings& s) {
  Figures f;
  std::vector<pid_t> pids = enginePids(path);
  std::vector<pid_t> server;
  if (path.server) server.push_back(*path.server);
  double cpuBefore = cpuSeconds(pids), serverBefore = cpuSeconds(server);
  double seconds = bulkSeconds(path.route, s.bulkBytes);
  if (seconds > 0) {
    const double gib = static_cast<double>(s.bulkBytes) / (1ull << 30);
    f.mibPerSecond = static_cast<double>(s.bulkBytes) / (1 << 20) / seconds;
    f.cpuPerGiB = (cpuSeconds(pids) - cpuBefore) / gib;
    f.serverCpuPerGiB = (cpuSeconds(server) - serverBefore) / gib;
  }
  cpuBefore = cpuSeconds(pids);
  serverBefore = cpuSeconds(server);
  BurstResult b = burst(path.route, s.connections, s.workers);
  f.cpuPerThousand = (cpuSeconds(pids) - cpuBefore) / s.connections * 1000;
  f.serverCpuPerThousand = (cpuSeconds(server) - serverBefore) / s.connections * 1000;
  f.connectionsPerSecond = b.completed / b.seconds;
  f.failed = b.failed;
  std::vector<double> ms = oneAtATime(path.route, s.latency, std::chrono::milliseconds(s.gapMs));
  if (!ms.empty()) {
    f.p50Ms = ms[ms.size() / 2];
    f.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return f;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void printRow(const Path& path, const Figures& f) {
  if (!path.client) {
    std::printf("%-14s %10.0f %10.0f %8.3f %8.3f %12s %14s %12s %12s\n", path.name.c_str(), f.mibPerSecond, f.connectionsPerSecond,
                f.p50Ms, f.p99Ms, "-", "-", "-", "-");
    return;
  }
  std::printf("%-14s %10.0f %10.0f %8.3f %8.3f %12.2f %14.2f %12.1f %12.1f", path.name.c_str(), f.mibPerSecond,
              f.connectionsPerSecond, f.p50Ms, f.p99Ms, f.cpuPerGiB, f.cpuPerThousand, f.clientKiBPerIdle, f.serverKiBPerIdle);
  if (f.failed > 0) std::printf("   (%d short connections failed)", f.failed);
  std::printf("\n");
}

double ratio(double a, double b) { return b != 0 ? a / b : 0; }

// This thread, and what it starts from now on, runs on CPUs first to first+count-1.
void pinTo(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = first; i < first + count; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

int run(const Settings& s) {
  std::string v2ray = test::v2rayBinary();
  std::string engine = test::builtProgram("cmd/tavrin-engine/tavrin-engine");
  if (v2ray.empty()) {
    std::fprintf(stderr, "proxy_bench: v2ray is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  const auto& certs = test::testCerts();
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int enginesLast = s.firstCpu + s.cores - 1;
  const int loadFirst = s.loadFirst >= 0 ? s.loadFirst : enginesLast + 1;
  const int loadLast = s.loadFirst >= 0 ? s.loadLast : cpus - 1;
  if (loadFirst <= enginesLast || loadLast < loadFirst || loadLast >= cpus) {
    std::fprintf(stderr, "proxy_bench: the load's CPUs %d-%d must lie above the engines' %d-%d and below %d\n", loadFirst, loadLast,
                 s.firstCpu, enginesLast, cpus);
    return 1;
  }
  // The engines inherit the CPUs this thread holds when they start; the load takes the rest.
  pinTo(s.firstCpu, s.cores);
  test::TempDir dir;

  // Our pair, started from documents shaped as the relay and the connector render them.
  int relayPort = test::freePort(), ourSocks = test::freePort();
  std::string rule = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct"})";
  std::string relayDocument = proxy::test::relayDocument(certs.serverCert, certs.serverKey, relayPort, rule);
  if (s.bounded) {
    const std::string alice = std::string(R"("uuid":")") + proxy::test::kAliceId + "\"";
    relayDocument = proxy::test::edit(relayDocument, alice, alice + R"(,"quota":4611686018427387904,"rate":1099511627776)");
  }
  test::writeFile(dir / "relay.json", relayDocument);
  test::writeFile(dir / "connector.json", proxy::test::connectorDocument(ourSocks, relayPort, proxy::test::kAliceId, certs.caPem));
  test::BackgroundProcess relay({engine, "proxy", dir / "relay.json"}, dir / "relay.log");
  test::BackgroundProcess connector({engine, "proxy", dir / "connector.json"}, dir / "connector.log");
  if (!test::waitForPort(relayPort, 10000) || !test::waitForPort(ourSocks, 10000)) {
    std::fprintf(stderr, "proxy_bench: our engines did not start (%s):\n%s%s", engine.c_str(),
                 test::readFile(dir / "relay.log").c_str(), test::readFile(dir / "connector.log").c_str());
    return 1;
  }

  // The baseline pair: the same documents on ports of its own.
  std::unique_ptr<test::BackgroundProcess> baseRelay, baseConnector;
  int baseSocks = 0;
  if (!s.baseline.empty()) {
    int baseRelayPort = test::freePort();
    baseSocks = test::freePort();
    test::writeFile(dir / "base-relay.json", proxy::test::relayDocument(certs.serverCert, certs.serverKey, baseRelayPort, rule));
    test::writeFile(dir / "base-connector.json",
                    proxy::test::connectorDocument(baseSocks, baseRelayPort, proxy::test::kAliceId, certs.caPem));
    baseRelay = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{s.baseline, "proxy", dir / "base-relay.json"},
                                                          dir / "base-relay.log");
    baseConnector = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{s.baseline, "proxy", dir / "base-connector.json"}, dir / "base-connector.log");
    if (!test::waitForPort(baseRelayPort, 10000) || !test::waitForPort(baseSocks, 10000)) {
      std::fprintf(stderr, "proxy_bench: the baseline engines did not start (%s)\n", s.baseline.c_str());
      return 1;
    }
  }

  // The v2ray pair, configured the same way.
  int v2rayServerPort = test::freePort(), v2raySocks = test::freePort();
  auto server = test::startV2RayServer(v2rayServerPort, proxy::test::kAliceId, certs.serverCert, certs.serverKey);
  auto client = test::startV2RayClient(v2raySocks, {"127.0.0.1", v2rayServerPort, proxy::test::kAliceId, "relay.test", certs.caFile});
  if (!server->ready() || !client->ready()) {
    std::fprintf(stderr, "proxy_bench: v2ray did not start:\n%s%s", server->output().c_str(), client->output().c_str());
    return 1;
  }

  // The app with its mux switch on (v2ray's default of 8 streams a connection), to a relay side
  // of each kind of its own: memory that earlier rows' connections left free would hide the growth
  // per open stream.
  constexpr int muxConcurrency = 8;
  int muxRelayPort = test::freePort(), muxServerPort = test::freePort();
  test::writeFile(dir / "mux-relay.json", proxy::test::relayDocument(certs.serverCert, certs.serverKey, muxRelayPort, rule));
  test::BackgroundProcess muxRelay({engine, "proxy", dir / "mux-relay.json"}, dir / "mux-relay.log");
  auto muxServer = test::startV2RayServer(muxServerPort, proxy::test::kAliceId, certs.serverCert, certs.serverKey);
  if (!test::waitForPort(muxRelayPort, 10000) || !muxServer->ready()) {
    std::fprintf(stderr, "proxy_bench: the relay sides for the mux apps did not start:\n%s%s",
                 test::readFile(dir / "mux-relay.log").c_str(), muxServer->output().c_str());
    return 1;
  }
  int muxToOurs = test::freePort(), muxToTheirs = test::freePort();
  auto appToOurs = test::startV2RayClient(muxToOurs, {"127.0.0.1", muxRelayPort, proxy::test::kAliceId, "relay.test", certs.caFile},
                                          muxConcurrency);
  auto appToTheirs = test::startV2RayClient(
      muxToTheirs, {"127.0.0.1", muxServerPort, proxy::test::kAliceId, "relay.test", certs.caFile}, muxConcurrency);
  if (!appToOurs->ready() || !appToTheirs->ready()) {
    std::fprintf(stderr, "proxy_bench: the mux apps did not start:\n%s%s", appToOurs->output().c_str(), appToTheirs->output().c_str());
    return 1;
  }

  pinTo(loadFirst, loadLast - loadFirst + 1);
  SourceServer source;
  std::vector<Path> paths = {
      {"raw loopback", {0, source.port()}, std::nullopt, std::nullopt},
      {"tavrin pair", {ourSocks, source.port()}, connector.pid(), relay.pid()},
      {"v2ray pair", {v2raySocks, source.port()}, client->pid(), server->pid()},
      {"mux->tavrin", {muxToOurs, source.port()}, appToOurs->pid(), muxRelay.pid()},
      {"mux->v2ray", {muxToTheirs, source.port()}, appToTheirs->pid(), muxServer->pid()},
  };
  if (baseRelay) paths.push_back({"baseline pair", {baseSocks, source.port()}, baseConnector->pid(), baseRelay->pid()});
  std::printf("engines on CPUs %d-%d, load and source on CPUs %d-%d; bulk %llu MiB in one stream; %d short connections by %d "
              "workers; %d one at a time %d ms apart; %d idle connections; median of %d rounds\n",
              s.firstCpu, enginesLast, loadFirst, loadLast, static_cast<unsigned long long>(s.bulkBytes >> 20), s.connections, s.workers,
              s.latency, s.gapMs, s.idle, s.rounds);
  std::printf("%-14s %10s %10s %8s %8s %12s %14s %12s %12s\n", "path", "MiB/s", "conn/s", "p50 ms", "p99 ms", "CPU s/GiB",
              "CPU s/1k conn", "client KiB", "server KiB");
  std::vector<Figures> figures(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) measureIdle(paths[i], s, figures[i]);
  std::vector<std::vector<Figures>> rounds(paths.size());
  for (int r = 0; r < s.rounds; ++r) {
    for (std::size_t i = 0; i < paths.size(); ++i) rounds[i].push_back(measureTraffic(paths[i], s));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto medianOf = [&](double Figures::*field) {
      std::vector<double> values;
      for (const Figures& f : rounds[i]) values.push_back(f.*field);
      return median(values);
    };
    figures[i].mibPerSecond = medianOf(&Figures::mibPerSecond);
    figures[i].connectionsPerSecond = medianOf(&Figures::connectionsPerSecond);
    figures[i].cpuPerGiB = medianOf(&Figures::cpuPerGiB);
    figures[i].cpuPerThousand = medianOf(&Figures::cpuPerThousand);
    figures[i].serverCpuPerGiB = medianOf(&Figures::serverCpuPerGiB);
    figures[i].serverCpuPerThousand = medianOf(&Figures::serverCpuPerThousand);
    figures[i].p50Ms = medianOf(&Figures::p50Ms);
    figures[i].p99Ms = medianOf(&Figures::p99Ms);
    for (const Figures& f : rounds[i]) figures[i].failed += f.failed;
    printRow(paths[i], figures[i]);
  }
  const Figures &raw = figures[0], &ours = figures[1], &theirs = figures[2];
  std::printf("tavrin / v2ray: p50 %.2fx, p99 %.2fx\n", ratio(ours.p50Ms, theirs.p50Ms), ratio(ours.p99Ms, theirs.p99Ms));
  std::printf("tavrin / v2ray: throughput %.2fx, conn/s %.2fx, CPU per GiB %.2fx, CPU per connection %.2fx, "
              "memory per idle connection %.2fx (client %.2fx, server %.2fx)\n",
              ratio(ours.mibPerSecond, theirs.mibPerSecond), ratio(ours.connectionsPerSecond, theirs.connectionsPerSecond),
              ratio(ours.cpuPerGiB, theirs.cpuPerGiB), ratio(ours.cpuPerThousand, theirs.cpuPerThousand),
              ratio(ours.clientKiBPerIdle + ours.serverKiBPerIdle, theirs.clientKiBPerIdle + theirs.serverKiBPerIdle),
              ratio(ours.clientKiBPerIdle, theirs.clientKiBPerIdle), ratio(ours.serverKiBPerIdle, theirs.serverKiBPerIdle));
  std::printf("against raw loopback: tavrin throughput %.2fx, conn/s %.2fx; v2ray throughput %.2fx, conn/s %.2fx\n",
              ratio(ours.mibPerSecond, raw.mibPerSecond), ratio(ours.connectionsPerSecond, raw.connectionsPerSecond),
              ratio(theirs.mibPerSecond, raw.mibPerSecond), ratio(theirs.connectionsPerSecond, raw.connectionsPerSecond));
  const Figures &muxOurs = figures[3], &muxTheirs = figures[4];
  std::printf("mux on, tavrin relay / v2ray server: conn/s %.2fx, throughput %.2fx, p50 %.2fx, p99 %.2fx; the relay side alone: "
              "CPU per connection %.2fx (%.3f against %.3f s/1k), CPU per GiB %.2fx, memory per open stream %.2fx (%.1f against %.1f KiB)\n",
              ratio(muxOurs.connectionsPerSecond, muxTheirs.connectionsPerSecond), ratio(muxOurs.mibPerSecond, muxTheirs.mibPerSecond),
              ratio(muxOurs.p50Ms, muxTheirs.p50Ms), ratio(muxOurs.p99Ms, muxTheirs.p99Ms),
              ratio(muxOurs.serverCpuPerThousand, muxTheirs.serverCpuPerThousand), muxOurs.serverCpuPerThousand,
              muxTheirs.serverCpuPerThousand, ratio(muxOurs.serverCpuPerGiB, muxTheirs.serverCpuPerGiB),
              ratio(muxOurs.serverKiBPerIdle, muxTheirs.serverKiBPerIdle), muxOurs.serverKiBPerIdle, muxTheirs.serverKiBPerIdle);
  std::printf("mux on against off, tavrin relay: conn/s %.2fx, p50 %.2fx\n", ratio(muxOurs.connectionsPerSecond, ours.connectionsPerSecond),
              ratio(muxOurs.p50Ms, ours.p50Ms));
  if (baseRelay) {
    const Figures& base = figures[5];
    std::printf("tavrin / baseline: throughput %.2fx, conn/s %.2fx, p50 %.2fx, p99 %.2fx, CPU per GiB %.2fx, "
                "CPU per connection %.2fx, memory per idle connection %.2fx\n",
                ratio(ours.mibPerSecond, base.mibPerSecond), ratio(ours.connectionsPerSecond, base.connectionsPerSecond),
                ratio(ours.p50Ms, base.p50Ms), ratio(ours.p99Ms, base.p99Ms), ratio(ours.cpuPerGiB, base.cpuPerGiB),
                ratio(ours.cpuPerThousand, base.cpuPerThousand),
                ratio(ours.clientKiBPerIdle + ours.serverKiBPerIdle, base.clientKiBPerIdle + base.serverKiBPerIdle));
  }
  return 0;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) { return tavrin::bench::run(tavrin::bench::readSettings(argc, argv)); }
