#include "cli/serve/serve.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/flags.hpp"
#include "cli/run.hpp"
#include "cli/serve/public_entry.hpp"
#include "cli/serve/serve_startup.hpp"
#include "core/lock.hpp"
#include "core/log.hpp"
#include "core/platform/platform.hpp"
#include "core/release.hpp"
#include "engine_plan/open_store.hpp"
#include "frontend/frontend.hpp"
#include "manager/http/manager_server.hpp"
#include "manager/metrics/metrics_server.hpp"
#include "manager/metrics/metrics_text.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::cli {
namespace {

namespace asio = boost::asio;

// An io_context served by its own threads until destruction.
class IoThreads {
 public:
  explicit IoThreads(unsigned count) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The runtime behind the store's controller, its changes written to the run state; undone (and
// the engines stopped) on destruction.
class RuntimeHookup {
 public:
  RuntimeHookup(Store& store, Runtime& runtime, Controller& controller) : store_(store), runtime_(runtime) {
    runtime_.setOnChange([&store](const json::Value& revision, const ComponentStates& components) {
      store.runState().writeRuntimeState(revision, components);
    });
    store_.runState().setController(&controller);
  }
  ~RuntimeHookup() {
    store_.runState().setController(nullptr);
    (void)runtime_.Stop();
  }
  RuntimeHookup(const RuntimeHookup&) = delete;
  RuntimeHookup& operator=(const RuntimeHookup&) = delete;

 private:
  Store& store_;
  Runtime& runtime_;
};

// desktop.json, which tells the desktop where its child's manager listens; removed on destruction.
class DesktopFile {
 public:
  explicit DesktopFile(std::string path) : path_(std::move(path)) {}
  ~DesktopFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  DesktopFile(const DesktopFile&) = delete;
  DesktopFile& operator=(const DesktopFile&) = delete;

 private:
  std::string path_;
};

// Once the signal set is gone, the process only joins its io threads and exits: a second stop
// signal (a service manager or a person may send two) must not turn that into a death by signal.
struct ExitIgnoresStopSignals {
  ExitIgnoresStopSignals() = default;
  ExitIgnoresStopSignals(const ExitIgnoresStopSignals&) = delete;
  ExitIgnoresStopSignals& operator=(const ExitIgnoresStopSignals&) = delete;
  ~ExitIgnoresStopSignals() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }
};

// One serve run. Its members are acquired in the order they are declared and released by their
// destructors in reverse: the locks outlive everything, the io threads outlive every socket, the
// runtime outlives the manager that controls it.
class Serving {
 public:
  Serving(Store& store, bool desktopChild, std::optional<IPEndpoint> metrics)
      : store_(store), desktopChild_(desktopChild), metricsAt_(std::move(metrics)) {}
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Acquires everything in order; a refusal leaves the rest unacquired.
  Result<void> start();
  // Serves until the manager stops (a signal, the desktop stop or a failure).
  Result<void> serve();

 private:
  Result<void> holdLocks();
  Result<void> startManager(const SettledManagement& settled);
  Result<void> prepareEntry(const IPEndpoint& endpoint);
  Result<void> startMetrics(const IPEndpoint& endpoint);
  void watchSignals();

  Store& store_;
  const bool desktopChild_;
  const std::optional<IPEndpoint> metricsAt_;
  ReleaseAction desktopLock_;
  ReleaseAction installMarker_;
  ReleaseAction serveLock_;
  std::optional<IoThreads> io_;  // the manager's sockets and the public entry; blocking work has its own pool
  // Released after the signal set: what is left of the process is its exit.
  ExitIgnoresStopSignals exiting_;
  // Right after the io threads, so that stop signals stay caught until everything else is released.
  std::optional<asio::signal_set> signals_;
  std::optional<Runtime> runtime_;  // the engines run on reactor threads of their own
  std::optional<EntryAfterRestart> controller_;  // the store's: the runtime, then the waiting entry
  std::optional<RuntimeHookup> hookup_;
  std::unique_ptr<MetricsServer> metrics_;  // reads the runtime
  std::shared_ptr<ManagerServer> manager_;
  std::optional<PublicEntry> entry_;
  std::optional<DesktopFile> desktopFile_;
  std::jthread starting_;  // starts the applied revision while the manager already answers
};

Result<void> Serving::holdLocks() {
  if (desktopChild_) {
    auto held = lockFile(store_.dir().file(".desktop-lock"), true);
    if (!held) return fail(held.error().wrap("desktop instance already running"));
    desktopLock_ = std::move(*held);
    auto marker = platform::desktopInstallMarker();
    if (!marker) return fail(marker.error());
    installMarker_ = std::move(*marker);
  }
  // One serving process per directory, before anything is written: a second one would report
  // its own components over the first one's and answer for engines it does not run.
  auto serving = store_.runState().holdServeLock();
  if (!serving) return fail(serving.error());
  serveLock_ = std::move(*serving);
  return {};
}

Result<void> Serving::startManager(const SettledManagement& settled) {
  ServerOptions options;
  options.version = programVersion();
  auto created = NewManagerServer(store_, settled.settings, io_->io().get_executor(), options);
  if (!created) return fail(created.error());
  manager_ = std::move(*created);
  manager_->handler().compareSavedManagementWith(json::Value(settled.settled));
  manager_->handler().setTrafficSource([runtime = &*runtime_] { return runtime->traffic(); });

  std::cout << "Tavrin " << roleName(store_.dir().role) << " manager: " << manager_->scheme() << "://" << settled.settings.listen.host << ":"
            << manager_->port() << std::endl;
  if (std::filesystem::exists(store_.dir().file("bootstrap-token"))) {
    std::cout << "Read local bootstrap-token in the private config directory to sign in (15 minute expiry)."
              << std::endl;
  }
  return {};
}

// The entry listens once the applied revision has started (whose proxy may hold its port until a
// newer revision is applied); one that cannot listen is logged, not raised.
Result<void> Serving::prepareEntry(const IPEndpoint& endpoint) {
  std::shared_ptr<ConnListener> managerSide;
  if (!desktopChild_) {
    auto fed = manager_->serveFrontend(joinHostPort(endpoint));
    if (!fed) return fail(fed.error());
    managerSide = std::move(*fed);
  }
  entry_.emplace(io_->io().get_executor(), endpoint, std::move(managerSide), *runtime_, desktopChild_);
  return {};
}

// Asked for by the operator, so a port it cannot listen on stops the start.
Result<void> Serving::startMetrics(const IPEndpoint& endpoint) {
  auto source = [runtime = &*runtime_, version = programVersion()] { return metricsText(runtime->traffic(), version); };
  auto started = MetricsServer::start(io_->io().get_executor(), endpoint, std::move(source));
  if (!started) return fail(started.error());
  metrics_ = std::move(*started);
  metrics_->setHealthSource([runtime = &*runtime_] { return runtime->componentsNow(); });
  std::cout << "Metrics: http://" << joinHostPort(endpoint.host, metrics_->port()) << "/metrics" << std::endl;
  return {};
}

// The first interrupt or terminate stops the manager gracefully, on an io thread. A later one
// changes nothing: the stop under way keeps its own bound, and the process is not cut short in
// the middle of releasing what it holds (a service manager or a person may signal twice).
void Serving::watchSignals() {
  signals_->async_wait([this, manager = std::weak_ptr(manager_)](boost::system::error_code ec, int) {
    if (ec) return;
    if (auto alive = manager.lock()) alive->BeginShutdown(std::chrono::steady_clock::now() + ManagerServer::kGracefulStop);
    watchSignals();
  });
}

Result<void> Serving::start() {
  if (auto held = holdLocks(); !held) return held;
  io_.emplace(2);
  signals_.emplace(io_->io(), SIGINT, SIGTERM);
  runtime_.emplace(store_.dir().role);
  // Straight after the lock, so that whoever finds the lock held reads this process's report.
  store_.runState().writeRuntimeState(json::Value(), runtime_->Components());

  auto settled = settleManagement(store_, desktopChild_);
  if (!settled) return fail(settled.error());
  controller_.emplace(*runtime_, entry_);
  hookup_.emplace(store_, *runtime_, *controller_);
  if (auto started = startManager(*settled); !started) return started;
  if (metricsAt_) {
    if (auto started = startMetrics(*metricsAt_); !started) return started;
  }
  if (const auto& endpoint = settled->settings.frontend) {
    if (auto prepared = prepareEntry(*endpoint); !prepared) return prepared;
  }
  if (desktopChild_) {
    if (auto prepared = manager_->prepareDesktop(); !prepared) return fail(prepared.error());
    desktopFile_.emplace(store_.dir().file("desktop.json"));
  }
  starting_ = std::jthread([this] {
    startApplied(store_, *runtime_);
    if (entry_) entry_->tryStart();
  });
  watchSignals();
  return {};
}

Result<void> Serving::serve() {
  Result<void> served = manager_->Serve();
  (void)runtime_->Stop();
  // Before anything else is released: the public entry still feeds the manager, and the desktop
  // still finds desktop.json, while the last requests finish.
  manager_->FinishGracefulStop();
  return served;
}

}  // namespace

Result<IPEndpoint> metricsAddress(std::string_view text) {
  std::string_view port = text;
  if (port.starts_with(':')) port.remove_prefix(1);
  if (auto alone = parsePort(port)) return IPEndpoint{"127.0.0.1", *parseIP("127.0.0.1"), *alone};
  if (auto endpoint = parseIPEndpoint(text)) return *endpoint;
  return failPlain("want HOST:PORT with an IP address as HOST, or a port alone for 127.0.0.1");
}

Result<void> serveCommand(const Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, "serve");
  bool* desktopChild = flags->Bool("desktop-child", false, "internal desktop background process");
  std::string* metricsFlag = flags->String(
      "metrics", "", "serve Prometheus metrics at http://HOST:PORT/metrics (a port alone: on 127.0.0.1)",
      [](const std::string& value) -> std::optional<std::string> {
        auto address = metricsAddress(value);
        if (value.empty() || address) return std::nullopt;  // empty: no metrics, as by default
        return address.error().text();
      });
  parseOrExit(*flags, args);
  std::optional<IPEndpoint> metrics;
  if (!metricsFlag->empty()) metrics = metricsAddress(*metricsFlag).value();
  auto opened = NewStore(*configDir, program.role);
  if (!opened) return fail(opened.error());
  (*opened)->sweepLeftovers();
  Serving serving(**opened, *desktopChild, std::move(metrics));
  if (auto started = serving.start(); !started) return started;
  return serving.serve();
}

}  // namespace tavrin::cli
