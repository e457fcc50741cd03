// The development runner: `tavrin-engine proxy|forward-server|forward-client DOC.json` reads one
// engine document with the same strict reader the product's checks use, creates and starts that
// engine (on reactor threads of its own, one per CPU the process may run on: pin it with taskset
// to give it fewer), and runs until SIGINT or SIGTERM, then closes it and
// exits 0. A document that is refused, or an engine that cannot start, prints the error and exits 1.
#include <pthread.h>
#include <signal.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "engines/forward/client.hpp"
#include "engines/forward/server.hpp"
#include "engines/proxy/engine.hpp"

namespace {

using namespace tavrin;

constexpr int usageExit = 2;
constexpr std::string_view usage = "usage: tavrin-engine proxy|forward-server|forward-client DOC.json\n";

// A started engine as the runner sees it: how to close it, and whether its run ended by itself
// (a forwarding client whose first login failed with loginFailExit).
struct Running {
  std::function<void()> close;
  std::function<std::optional<std::string>()> endedByItself = [] { return std::optional<std::string>(); };
};

// Starts an engine whose start binds its listeners: one that cannot bind is closed at once.
template <class Engine>
Result<Running> startListening(std::shared_ptr<Engine> engine, std::string_view name) {
  if (auto started = engine->start(); !started) {
    engine->close();
    return fail(started.error().wrap(name));
  }
  return Running{[engine] { engine->close(); }};
}

Result<Running> startProxy(std::string_view document) {
  auto options = proxy::readOptions(document);
  if (!options) return fail(options.error().wrap("proxy options"));
  auto engine = proxy::Engine::create(std::move(*options));
  if (!engine) return fail(engine.error().wrap("proxy"));
  return startListening(std::shared_ptr<proxy::Engine>(std::move(*engine)), "proxy");
}

Result<Running> startForwardServer(std::string_view document) {
  auto config = forward::readServerConfig(document);
  if (!config) return fail(config.error().wrap("forward-server config"));
  auto server = forward::Server::create(std::move(*config));
  if (!server) return fail(server.error().wrap("forward-server"));
  return startListening(std::make_shared<forward::Server>(std::move(*server)), "forward-server");
}

Result<Running> startForwardClient(std::string_view document) {
  auto parsed = forward::readClientConfig(document);
  if (!parsed) return fail(parsed.error().wrap("forward-client config"));
  auto client = forward::Client::create(std::move(parsed->config), std::move(parsed->proxies));
  if (!client) return fail(client.error().wrap("forward-client"));
  auto shared = std::make_shared<forward::Client>(std::move(*client));
  shared->start();
  return Running{[shared] { shared->close(); },
                 [shared]() -> std::optional<std::string> {
                   auto status = shared->status();
                   if (!status.stopped) return std::nullopt;
                   return status.lastError;
                 }};
}

Result<Running> startEngine(std::string_view kind, std::string_view document) {
  if (kind == "proxy") return startProxy(document);
  if (kind == "forward-server") return startForwardServer(document);
  return startForwardClient(document);
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this wait sees them), looking
// now and then whether the engine's run ended by itself. The reason it ended, if it did.
std::optional<std::string> waitForStop(const sigset_t& stopSignals, const Running& running) {
  const timespec poll{0, 200'000'000};
  while (true) {
    if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) return std::nullopt;
    if (auto ended = running.endedByItself()) return ended;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has gone away must fail with EPIPE, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool knownKind = !args.empty() && (args[0] == "proxy" || args[0] == "forward-server" || args[0] == "forward-client");
  if (args.size() != 2 || !knownKind) {
    std::cerr << usage;
    return usageExit;
  }
  auto document = readFileBytes(std::string(args[1]));
  if (!document) {
    std::cerr << "tavrin-engine: " << document.error().wrap(args[1]).text() << "\n";
    return 1;
  }

  // Blocked before any thread starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int exitCode = 0;
  auto running = startEngine(args[0], *document);
  if (!running) {
    std::cerr << "tavrin-engine: " << running.error().text() << "\n";
    exitCode = 1;
  } else {
    logLine("tavrin-engine: " + std::string(args[0]) + " running");
    if (auto ended = waitForStop(stopSignals, *running)) {
      std::cerr << "tavrin-engine: " << args[0] << " stopped: " << *ended << "\n";
      exitCode = 1;
    }
    running->close();
    logLine("tavrin-engine: " + std::string(args[0]) + " closed");
  }
  return exitCode;
}
