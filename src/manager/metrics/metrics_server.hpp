// The metrics endpoint: GET /metrics on a plain HTTP listener of its own, answering the text its
// source makes at each request (Prometheus's text format), and GET /healthz, the components'
// states its health source reads (health_answer.hpp). It keeps the manager's limits
// (connections in all and per source, header size, the timeouts of every phase) and its Host
// rule: a request must name one host, the address it arrived on or a loopback name, with the
// listener's port. It answers nothing else: another path is not found (a query is ignored),
// another method not allowed. Its connections run on the io threads the caller gives it; the
// source must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/component.hpp"
#include "core/error.hpp"
#include "core/host_port.hpp"
#include "manager/http/manager_server.hpp"

namespace tavrin {

class MetricsServer {
 public:
  using Source = std::function<std::string()>;
  using HealthSource = std::function<ComponentStates()>;  // component -> state
  struct Impl;

  // Listens on `listen` and serves until close() or destruction.
  static Result<std::unique_ptr<MetricsServer>> start(boost::asio::any_io_executor executor, const IPEndpoint& listen,
                                                      Source source, ServerLimits limits = {});
  explicit MetricsServer(std::shared_ptr<Impl> impl);
  ~MetricsServer();  // closes
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t port() const;
  // Where /healthz reads the components' states; until it is set, none runs.
  void setHealthSource(HealthSource health);
  // Closes the listener and every connection; their tasks end on the io threads soon after.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin
