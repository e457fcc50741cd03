// The relay's public side under a handshake flood, in one run on loopback: flood_relay (the proxy
// engine behind the public entry, one process as serve runs them) on the server CPUs, and from
// this program on the load CPUs:
//   - a flood from 127.0.0.2: --flood connections (3000) that each send a whole ClientHello for
//     the proxy's name and then nothing, reopened as they are closed, for --seconds (15);
//   - meanwhile a user from 127.0.0.1: a TLS handshake with the proxy engine through the entry
//     every --gap-ms (20), each given 2 s: how many succeed, p50/p99/max of their times, beside
//     the same user's for 3 s before the flood;
//   - the relay's resident memory and descriptors before, at the flood's height, --after seconds
//     (15) after it ends, and then once more after malloc_trim (SIGUSR1 to flood_relay), which
//     shows what the allocator still held.
// Then the same without the entry: --sources addresses (127.0.0.10 on) flood the proxy engine's
// inbound straight, each up to its share, to fill the inbound's total of handshakes in progress:
// memory per pending handshake.
// With --descriptors=N the relay runs with that many descriptors at most, so that its accepts
// fail for want of them: the relay's log, printed at the end, shows how often that is said.
// Options: --flood=N --seconds=N --after=N --gap-ms=N --sources=N --descriptors=N --server-cpus=A-B
// --load-cpus=A-B.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engines/proxy/documents.hpp"
#include "number_flag.hpp"
#include "proc_stats.hpp"
#include "support/flood.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tavrin::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  int flood = 3000;
  int seconds = 15;
  int after = 15;
  int gapMs = 20;
  int sources = 16;
  int descriptors = 0;  // the relay's limit; 0: this program's own
  std::string serverCpus = "0-1";
  std::string loadCpus = "2-5";
};

Settings readSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) { return numberFlag(arg, name); };
    auto text = [&](const std::string& name) -> std::optional<std::string> {
      if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--flood")) s.flood = static_cast<int>(*v);
    else if (auto v = value("--seconds")) s.seconds = static_cast<int>(*v);
    else if (auto v = value("--after")) s.after = static_cast<int>(*v);
    else if (auto v = value("--gap-ms")) s.gapMs = std::max(1, static_cast<int>(*v));
    else if (auto v = value("--sources")) s.sources = static_cast<int>(*v);
    else if (auto v = value("--descriptors")) s.descriptors = static_cast<int>(*v);
    else if (auto t = text("--server-cpus")) s.serverCpus = *t;
    else if (auto t = text("--load-cpus")) s.loadCpus = *t;
    else {
      std::fprintf(stderr, "usage: flood_bench [--flood=N] [--seconds=N] [--after=N] [--gap-ms=N] [--sources=N] "
                           "[--descriptors=N] [--server-cpus=A-B] [--load-cpus=A-B]\n");
      std::exit(2);
    }
  }
  return s;
}

void pinSelf(const std::string& cpus) {
  int first = 0, last = 0;
  if (std::sscanf(cpus.c_str(), "%d-%d", &first, &last) != 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

int descriptors(pid_t pid) {
  int n = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return std::max(0, n - 2);
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// TLS handshakes from 127.0.0.1 through the entry, one every `gap`, until stopped.
class User {
 public:
  User(int port, std::chrono::milliseconds gap) : port_(port), gap_(gap), thread_([this] { run(); }) {}
  ~User() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int attempts() const { return attempts_; }
  int failed() const { return failed_; }
  // Milliseconds of the successful handshakes at quantile q (0..1).
  double quantile(double q) {
    if (times_.empty()) return 0;
    std::sort(times_.begin(), times_.end());
    return times_[std::min(times_.size() - 1, static_cast<std::size_t>(q * static_cast<double>(times_.size())))];
  }

 private:
  void run() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    while (!stop_) {
      auto started = Clock::now();
      test::TcpClient tcp(port_, 2);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, tcp.fd());
      SSL_set_tlsext_host_name(ssl, "relay.test");
      bool ok = tcp.connected() && SSL_connect(ssl) == 1;
      SSL_free(ssl);
      ERR_clear_error();
      ++attempts_;
      if (ok) {
        times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      } else {
        ++failed_;
      }
      std::this_thread::sleep_until(started + gap_);
    }
    SSL_CTX_free(ctx);
  }

  const int port_;
  const std::chrono::milliseconds gap_;
  std::atomic<bool> stop_{false};
  int attempts_ = 0, failed_ = 0;
  std::vector<double> times_;
  std::thread thread_;
};

struct Sample {
  double rssMiB = 0;
  int fds = 0;
};

Sample sample(pid_t pid) { return {mib(residentBytes(pid)), descriptors(pid)}; }

int run(const Settings& s) {
  pinSelf(s.loadCpus);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const auto& certs = test::testCerts();
  test::TempDir dir;
  test::writeFile(dir / "proxy.json", proxy::test::edit(proxy::test::relayDocument(certs.serverCert, certs.serverKey, 0),
                                                        R"("level":"")", R"("level":"info")"));
  int entryPort = test::freePort();
  std::string program = test::builtProgram("bench/frontend/flood_relay");
  std::vector<std::string> command{"/usr/bin/taskset", "-c", s.serverCpus};
  if (s.descriptors > 0) command.insert(command.end(), {"/usr/bin/prlimit", "--nofile=" + std::to_string(s.descriptors)});
  command.insert(command.end(), {program, std::to_string(entryPort), dir / "proxy.json", "relay.test"});
  test::BackgroundProcess relay(command, dir / "relay.log");
  if (!test::waitForPort(entryPort, 10000)) {
    std::fprintf(stderr, "flood_bench: the relay did not start:\n%s", test::readFile(dir / "relay.log").c_str());
    return 1;
  }
  const pid_t pid = relay.pid();
  double quietP50 = 0, quietP99 = 0;
  {
    // The same user before any flood: what the handshakes cost on their own.
    User alone(entryPort, std::chrono::milliseconds(s.gapMs));
    std::this_thread::sleep_for(3s);
    alone.stop();
    quietP50 = alone.quantile(0.5);
    quietP99 = alone.quantile(0.99);
  }
  std::this_thread::sleep_for(1s);
  const Sample before = sample(pid);

  const std::string hello = test::clientHelloFor("relay.test");
  Sample height;
  int attempts = 0, failed = 0;
  double p50 = 0, p99 = 0, most = 0;
  long opened = 0;
  {
    test::Flood flood("127.0.0.2", entryPort, s.flood, hello, 1000);
    User user(entryPort, std::chrono::milliseconds(s.gapMs));
    for (auto until = Clock::now() + std::chrono::seconds(s.seconds); Clock::now() < until;) {
      std::this_thread::sleep_for(500ms);
      Sample now = sample(pid);
      height.rssMiB = std::max(height.rssMiB, now.rssMiB);
      height.fds = std::max(height.fds, now.fds);
    }
    user.stop();
    attempts = user.attempts();
    failed = user.failed();
    p50 = user.quantile(0.5);
    p99 = user.quantile(0.99);
    most = user.quantile(1.0);
    opened = flood.opened();
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.after));
  const Sample after = sample(pid);
  kill(pid, SIGUSR1);
  std::this_thread::sleep_for(1s);
  const Sample trimmed = sample(pid);

  std::printf("flood through the entry: %d connections from 127.0.0.2 for %d s (%ld opened), a user from 127.0.0.1\n",
              s.flood, s.seconds, opened);
  std::printf("  user handshakes: %d of %d succeeded (%.1f%%), p50 %.2f ms, p99 %.2f ms, max %.2f ms "
              "(before the flood: p50 %.2f ms, p99 %.2f ms)\n",
              attempts - failed, attempts, attempts ? 100.0 * (attempts - failed) / attempts : 0.0, p50, p99, most, quietP50,
              quietP99);
  std::printf("  relay RSS MiB / descriptors: before %.1f / %d, height %.1f / %d, %d s after %.1f / %d (%+.1f MiB), "
              "then trimmed %.1f\n",
              before.rssMiB, before.fds, height.rssMiB, height.fds, s.after, after.rssMiB, after.fds,
              after.rssMiB - before.rssMiB, trimmed.rssMiB);

  // Straight to the inbound, from many sources: every place for handshakes in progress taken.
  std::string log = test::readFile(dir / "relay.log");
  const std::string said = "proxy inbound on port ";
  auto at = log.find(said);
  int inboundPort = at == std::string::npos ? 0 : std::atoi(log.c_str() + at + said.size());
  if (inboundPort == 0) return 0;
  const Sample quiet = sample(pid);
  Sample full, fullTrimmed;
  {
    std::vector<std::unique_ptr<test::Flood>> floods;
    for (int i = 0; i < s.sources; ++i) {
      floods.push_back(std::make_unique<test::Flood>("127.0.0." + std::to_string(10 + i), inboundPort, 32, hello, 100));
    }
    std::this_thread::sleep_for(3s);
    full = sample(pid);
    kill(pid, SIGUSR1);
    std::this_thread::sleep_for(500ms);
    fullTrimmed = sample(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.after));
  const Sample drained = sample(pid);
  kill(pid, SIGUSR1);
  std::this_thread::sleep_for(1s);
  const Sample drainedTrimmed = sample(pid);
  // Each handshake in progress holds one descriptor of the relay's.
  int pending = std::max(1, full.fds - quiet.fds);
  std::printf("straight to the inbound: %d sources x 32 stalled handshakes, %d in progress: RSS %.1f -> %.1f MiB (%.1f KiB "
              "per handshake in progress; %.1f KiB once trimmed), %d descriptors; %d s later %.1f MiB / %d, then trimmed %.1f\n",
              s.sources, pending, quiet.rssMiB, full.rssMiB, (full.rssMiB - quiet.rssMiB) * 1024 / pending,
              (fullTrimmed.rssMiB - quiet.rssMiB) * 1024 / pending, full.fds, s.after,
              drained.rssMiB, drained.fds, drainedTrimmed.rssMiB);
  log = test::readFile(dir / "relay.log");
  std::printf("relay log, %zu lines:\n%s", static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), log.c_str());
  return 0;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) { return tavrin::bench::run(tavrin::bench::readSettings(argc, argv)); }
