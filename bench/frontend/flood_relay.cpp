// flood_relay ENTRY_PORT PROXY_DOCUMENT SERVER_NAME: the relay's public side in one process, as
// serve runs it, for the flood benchmark: the proxy engine from PROXY_DOCUMENT (its inbound on
// loopback) and the public entry on 127.0.0.1:ENTRY_PORT in front of it, handing SERVER_NAME's
// connections to the engine in-process and closing every other one. SIGUSR1 hands the allocator's free
// memory back to the system (malloc_trim), so the benchmark can tell what that changes; SIGINT or
// SIGTERM ends it.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engines/proxy/engine.hpp"
#include "frontend/frontend.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flood_relay ENTRY_PORT PROXY_DOCUMENT SERVER_NAME\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::ifstream file(argv[2], std::ios::binary);
  std::stringstream document;
  document << file.rdbuf();
  auto options = tavrin::proxy::readOptions(document.str());
  if (!options) {
    std::fprintf(stderr, "flood_relay: %s\n", options.error().text().c_str());
    return 1;
  }
  auto engine = tavrin::proxy::Engine::create(std::move(*options));
  if (!engine) {
    std::fprintf(stderr, "flood_relay: %s\n", engine.error().text().c_str());
    return 1;
  }
  if (auto started = (*engine)->start(); !started) {
    std::fprintf(stderr, "flood_relay: %s\n", started.error().text().c_str());
    return 1;
  }
  auto proxyPort = (*engine)->boundPort("proxy");
  if (!proxyPort) return 1;
  std::fprintf(stderr, "proxy inbound on port %u\n", static_cast<unsigned>(*proxyPort));

  // The entry on a pool of two io threads, like the one the manager and the entry share.
  boost::asio::io_context io;
  // As serve runs them: the entry hands proxy connections straight to the engine's inbound.
  tavrin::ProxyTarget target{tavrin::parseIPEndpoint("127.0.0.1:" + std::to_string(*proxyPort)), argv[3], true, (*engine)->adopter()};
  auto entry = tavrin::NewFrontend(io.get_executor(), std::string("127.0.0.1:") + argv[1], nullptr, [target] { return target; });
  if (!entry) {
    std::fprintf(stderr, "flood_relay: %s\n", entry.error().text().c_str());
    return 1;
  }
  boost::asio::co_spawn(io, (*entry)->Serve(), boost::asio::detached);
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (int signal = 0; sigwait(&signals, &signal) == 0 && signal == SIGUSR1;) malloc_trim(0);
  (*entry)->Close();
  io.stop();
  for (auto& thread : threads) thread.join();
  (*engine)->close();
  return 0;
}
