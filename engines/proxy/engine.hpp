// The proxy engine: VLESS over TLS and SOCKS5 inbounds, direct and VLESS outbounds, rule routing.
//
// Life of an engine:
//   auto options = readOptions(bytes);            // strict: unknown keys and types are errors
//   auto engine = Engine::create(*options);       // checks files, users, rules, tags; opens no port
//   engine->start();                              // binds every listener, or fails naming the address
//   engine->close();                              // ends listeners, connections, tasks and threads
//
// Threads: the engine runs its own reactors, one io_context per thread, `options.threads` of them
// (by default one per CPU the process may run on). Each reactor listens on every inbound (the
// sockets share the port) and keeps the connections it accepts. close() waits until every task of
// the engine has ended; call it from any thread but the engine's own. A created engine that was
// never started closes at once. The destructor closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "engines/common/traffic.hpp"
#include "engines/proxy/dial_failure.hpp"
#include "engines/proxy/options/options.hpp"

namespace tavrin::proxy {

// Reads the engine document; every refusal names the path of the value, e.g.
// "inbounds[0].listen_port: must be an integer from 0 to 65535".
Result<Options> readOptions(std::string_view documentBytes);

// The counts of one row of traffic: a VLESS user by name (over every inbound that has the name),
// or a SOCKS inbound by its tag. Bytes are payload, "up" from the user, "down" back to it; a
// connection counts from the start of its relay (its upstream open) to its end, and one the route
// rules refuse counts in `refused` alone.
struct UserTraffic : engines::TrafficTotals {
  std::string name;
  // A VLESS user's bytes of its current period, both directions, which its quota holds; 0 for a
  // SOCKS inbound.
  std::uint64_t periodBytes = 0;
};

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> create(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<void> start();
  void close();
  // A change of the log level, the VLESS users and the route rules, checked and built but not yet
  // made. Making it cannot fail: new connections take the new settings, and every open connection
  // they no longer allow (its user gone or its id changed, its destination now refused or routed
  // to another outbound) is cut abortively; it returns how many. Make it while the engine runs,
  // from any thread but the engine's own, one change at a time.
  using Change = std::function<std::uint64_t()>;
  // Refuses when `next` differs in anything else (the engine must then be made again) or when the
  // engine is not running; the engine is as it was either way.
  Result<Change> prepareChange(const Options& next);

  // The port an inbound listens on once started (useful when the document asked for port 0).
  std::optional<std::uint16_t> boundPort(std::string_view inboundTag) const;

  // The rows in the document's order (inbounds, and each inbound's users, as the last change left
  // them), each name once; a name's counts are kept from its first appearance and summed over the
  // reactors now. Any thread.
  std::vector<UserTraffic> traffic() const;

  // Sets the bytes of a VLESS user's current period: what a durable record kept (at start), or 0
  // when a new period begins. A change of the user's bounds keeps them. False when no user has
  // had the name. Any thread.
  bool setPeriodBytes(std::string_view user, std::uint64_t bytes);

  // Why the last dial of the first VLESS outbound (in the document's order) whose last dial
  // failed did so: none while every one's last dial got its server's answer. Any thread.
  std::optional<DialFailure> lastDialFailure() const;

  // Serves a connection accepted elsewhere in this process (the public entry) on the first VLESS
  // inbound, as if that inbound had accepted it: `alreadyRead` holds the bytes taken from it so
  // far (its ClientHello), and its handshake counts against its own source address. True when
  // the inbound took the connection; otherwise it is closed. It refuses before start and after
  // close, and may outlive the engine.
  using Adopt = std::function<bool(boost::asio::ip::tcp::socket socket, std::string alreadyRead)>;
  // Empty when the engine has no VLESS inbound.
  Adopt adopter();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::proxy
