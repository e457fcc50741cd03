// The management server of a fresh relay state directory, for bench/manager/run.sh: a password is
// set (so failing sign-ins cost a key derivation), one session is made, and the line
// "<port> <session id>" is printed before serving until the process is ended.
#include <cstdio>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "manager/manager_server.hpp"
#include "store/store.hpp"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc != 2) {
    std::fprintf(stderr, "usage: manager_serve STATE_DIR\n");
    return 2;
  }
  auto store = NewStore(argv[1], "relay");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().text().c_str()), 1;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto server = NewManagerServer(**store, (*store)->load().value().at("management"), "127.0.0.1:0", io.get_executor());
  if (!server) return std::fprintf(stderr, "%s\n", server.error().text().c_str()), 1;
  if (!(*server)->handler().admin().setPassword(json::Value("the benchmark's password"))) return 1;
  SessionToken session = (*server)->handler().admin().createSession();
  std::printf("%lld %s\n", static_cast<long long>((*server)->port()), session.id.c_str());
  std::fflush(stdout);
  (void)(*server)->Serve();
  return 0;
}
