#include "cli/serve.hpp"

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/flags.hpp"
#include "cli/run.hpp"
#include "cli/serve_startup.hpp"
#include "core/lock.hpp"
#include "core/log.hpp"
#include "core/release.hpp"
#include "frontend/frontend.hpp"
#include "manager/manager_server.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "store/management.hpp"
#include "store/store.hpp"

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
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A one-way flag other threads wait on.
class Flag {
 public:
  void raise() {
    std::lock_guard hold(mu_);
    raised_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock hold(mu_);
    changed_.wait(hold, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool raised_ = false;
};

std::string entryAddress(const FrontendEndpoint& endpoint) {
  const std::string host = endpoint.address.v6 ? "[" + endpoint.listen + "]" : endpoint.listen;
  return host + ":" + std::to_string(endpoint.port);
}

std::string listenText(const json::Object& management) {
  auto listen = management.find("listen");
  if (listen == management.end()) return "";
  const std::string* text = listen->second.string();
  return text ? *text : jsonText(listen->second);
}

}  // namespace

Result<void> serveCommand(const Program& program, const std::vector<std::string>& args) {
  const std::string role(program.role);
  auto [flags, configDir] = newFlags(program, "serve");
  bool* desktopChild = flags->Bool("desktop-child", false, "internal desktop background process");
  parseOrExit(*flags, args);
  auto opened = NewStore(*configDir, role);
  if (!opened) return fail(opened.error());
  Store& store = **opened;

  // Held for the whole run, released last.
  ReleaseStack holds;
  if (*desktopChild) {
    auto held = lockFile(store.dir().file(".desktop-lock"), true);
    if (!held) return fail(held.error().wrap("desktop instance already running"));
    holds.push(std::move(*held));
    auto marker = platform::desktopInstallMarker();
    if (!marker) return fail(marker.error());
    holds.push(std::move(*marker));
  }
  // One serving process per directory, before anything is written: a second one would report
  // its own components over the first one's and answer for engines it does not run.
  auto serving = store.runState().holdServeLock();
  if (!serving) return fail(serving.error());
  holds.push(std::move(*serving));

  IoThreads serverIo(2);  // the manager's sockets and the public entry; blocking work has its own pool
  Runtime runtime(role);  // the engines run on reactor threads of their own
  // Straight after the lock, so that whoever finds the lock held reads this process's report.
  store.runState().writeRuntimeState(json::Value(), runtime.Components());

  const ManagementSettings settings = settleManagement(store, *desktopChild);
  // Declared before the release actions that use it, so that an early way out still finds it.
  std::unique_ptr<ManagerServer> manager;
  ReleaseStack releases;
  releases.push(ReleaseAction([&runtime] { (void)runtime.Stop(); }));
  runtime.setOnChange([&store](const json::Value& revision, const std::map<std::string, std::string>& components) {
    store.runState().writeRuntimeState(revision, components);
  });
  store.runState().setController(&runtime);
  releases.push(ReleaseAction([&store] { store.runState().setController(nullptr); }));

  ServerOptions options;
  options.version = programVersion();
  auto created = NewManagerServer(store, json::Value(settings.management), *desktopChild ? "127.0.0.1:0" : "",
                                  serverIo.io().get_executor(), options);
  if (!created) return fail(created.error());
  manager = std::move(*created);
  manager->handler().compareSavedManagementWith(json::Value(settings.settled));
  releases.push(ReleaseAction([&manager] { (void)manager->Close(); }));

  std::cout << "Tavrin " << role << " manager: " << manager->scheme() << "://" << listenText(settings.management)
            << ":" << manager->port() << std::endl;
  if (std::filesystem::exists(store.dir().file("bootstrap-token"))) {
    std::cout << "Read local bootstrap-token in the private config directory to sign in (15 minute expiry)."
              << std::endl;
  }

  const json::Value management(settings.management);
  if (auto endpoint = frontendEndpoint(&management)) {
    const std::string address = entryAddress(*endpoint);
    std::shared_ptr<ConnListener> managerSide;
    if (!*desktopChild) {
      auto fed = manager->serveFrontend(address);
      if (!fed) return fail(fed.error());
      managerSide = std::move(*fed);
    }
    auto entry = NewFrontend(serverIo.io().get_executor(), address, managerSide,
                             [&runtime] { return runtime.proxyTarget(); });
    if (!entry) {
      logLine("public TLS entry " + address + " unavailable: " + entry.error().text() +
              "; manager and components keep running");
    } else {
      std::shared_ptr<Frontend> frontend = std::move(*entry);
      releases.push(ReleaseAction([frontend] { frontend->Close(); }));
      asio::co_spawn(serverIo.io(), [frontend]() -> asio::awaitable<void> { (void)co_await frontend->Serve(); },
                     asio::detached);
      if (*desktopChild) {
        std::cout << "Public TLS entry: " << address << " (proxy SNI only; desktop manager stays on loopback)"
                  << std::endl;
      } else {
        std::cout << "Public TLS entry: " << address
                  << " (SNI of the applied proxy.serverName -> sing-box, other TLS -> manager)" << std::endl;
      }
    }
  }

  if (*desktopChild) {
    if (auto prepared = manager->prepareDesktop(); !prepared) return fail(prepared.error());
    releases.push(ReleaseAction([&store] {
      std::error_code ignored;
      std::filesystem::remove(store.dir().file("desktop.json"), ignored);
    }));
  }

  std::thread starting([&store, &runtime] { startApplied(store, runtime); });
  releases.push(ReleaseAction([&starting] { starting.join(); }));

  // The first interrupt or terminate shuts the manager down gracefully; the watcher also ends when
  // the command ends for any other reason.
  asio::signal_set signals(serverIo.io(), SIGINT, SIGTERM);
  Flag stopRequested;
  bool signalled = false;
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) signalled = true;
    stopRequested.raise();
  });
  releases.push(ReleaseAction([&signals] { signals.cancel(); }));
  std::thread watcher([&] {
    stopRequested.wait();
    if (signalled) (void)manager->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });
  releases.push(ReleaseAction([&] {
    stopRequested.raise();
    watcher.join();
  }));

  Result<void> served = manager->Serve();
  (void)runtime.Stop();
  releases.releaseAll();
  return served;
}

}  // namespace tavrin::cli
