// frontend_entry LISTEN PROXY_ADDRESS SERVER_NAME: the public entry alone, for the benchmark. It
// listens on LISTEN, sends SERVER_NAME's connections to the proxy engine at PROXY_ADDRESS and
// closes every other one (no manager, as in a desktop child), on a pool of two io threads like the
// small one the manager and the entry share; SIGINT or SIGTERM ends it.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "frontend/frontend.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: frontend_entry LISTEN PROXY_ADDRESS SERVER_NAME\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto proxy = tavrin::parseIPEndpoint(argv[2]);
  if (!proxy) {
    std::fprintf(stderr, "frontend_entry: PROXY_ADDRESS %s is not an IP address and port\n", argv[2]);
    return 2;
  }
  boost::asio::io_context io;
  tavrin::ProxyTarget target{std::move(*proxy), argv[3], true, {}};  // a proxy in another process: dialled
  auto entry = tavrin::NewFrontend(io.get_executor(), argv[1], nullptr, [target] { return target; });
  if (!entry) {
    std::fprintf(stderr, "frontend_entry: %s\n", entry.error().text().c_str());
    return 1;
  }
  boost::asio::co_spawn(io, (*entry)->Serve(), boost::asio::detached);
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  int signal = 0;
  sigwait(&stop, &signal);
  (*entry)->Close();
  io.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
