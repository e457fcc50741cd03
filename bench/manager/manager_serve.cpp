// The management server of a fresh relay state directory, for bench/manager/run.sh: a password is
// set (so failing sign-ins cost a key derivation), one session is made, and the line
// "<port> <session id>" is printed before serving until the process is ended. Given a PEM
// certificate and its PKCS #8 key, it serves HTTPS with them.
// wrk speaks from one address: the server lets one source hold all of its places, as nginx does.
#include <cstdio>
#include <thread>
#include <tuple>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/read_file.hpp"
#include "engine_plan/open_store.hpp"
#include "manager/http/manager_server.hpp"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: manager_serve STATE_DIR [CERTIFICATE_PEM KEY_PEM]\n");
    return 2;
  }
  auto store = NewStore(argv[1], "relay");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().text().c_str()), 1;
  json::Value management = (*store)->revisions().load().value().at("management");
  if (argc == 4) {
    for (auto [kind, key, path] : {std::tuple{"certificate", "certificateFile", argv[2]},
                                   std::tuple{"privateKey", "keyFile", argv[3]}}) {
      auto pem = readFileBytes(path);
      if (!pem) return std::fprintf(stderr, "%s: %s\n", path, pem.error().text().c_str()), 1;
      json::Value kindValue(kind);
      json::Value content(std::move(*pem));
      auto imported = (*store)->tls().import(&kindValue, &content);
      if (!imported) return std::fprintf(stderr, "%s: %s\n", path, imported.error().text().c_str()), 1;
      (*management.object())[key] = *imported;
    }
    (*management.object())["https"] = true;
  }
  ServerOptions options;
  options.limits.perSourceLimit = options.limits.connectionLimit;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto settings = readManagementSettings(**store, *management.object(), ListenPort::any);
  if (!settings) return std::fprintf(stderr, "%s\n", settings.error().text().c_str()), 1;
  settings->listen = *parseIPEndpoint("127.0.0.1:0");
  auto server = NewManagerServer(**store, *settings, io.get_executor(), options);
  if (!server) return std::fprintf(stderr, "%s\n", server.error().text().c_str()), 1;
  if (!(*server)->handler().admin().setPassword(json::Value("the benchmark's password"))) return 1;
  SessionToken session = (*server)->handler().admin().createSession();
  std::printf("%lld %s\n", static_cast<long long>((*server)->port()), session.id.c_str());
  std::fflush(stdout);
  (void)(*server)->Serve();
  return 0;
}
