// The metrics endpoint: GET /metrics on a plain HTTP listener of its own, answering the text its
// source makes at each request (Prometheus's text format). It keeps the manager's limits
// (connections in all and per source, header size, the timeouts of every phase) and its Host
// rule: a request must name one host, the address it arrived on or a loopback name, with the
// listener's port. It answers nothing else: another path is not found (a query is ignored),
// another method not allowed. Its connections run on the io threads the caller gives it; the
// source must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "manager/http/manager_server.hpp"

namespace tavrin {

class MetricsServer {
 public:
  using Source = std::function<std::string()>;
  struct Impl;

  // Listens on `listen` and serves until close() or destruction.
  static Result<std::unique_ptr<MetricsServer>> start(boost::asio::any_io_executor executor, const IPEndpoint& listen,
                                                      Source source, ServerLimits limits = {});
  explicit MetricsServer(std::shared_ptr<Impl> impl);
  ~MetricsServer();  // closes
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every connection; their tasks end on the io threads soon after.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin
