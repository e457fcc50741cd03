// What the metrics listener answers, request by request as a client writes it: the metrics at
// /metrics whatever query a scraper adds, and its Host rule, which keeps a page on another name
// (rebound to this machine by its DNS) from reading them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ip.hpp"
#include "manager/metrics/metrics_server.hpp"
#include "support/loopback.hpp"

namespace tavrin {
namespace {

// A listener on `address` whose metrics are one line.
std::unique_ptr<MetricsServer> listenOn(test::IoThreads& io, const std::string& address) {
  // Port 0 lets the system choose, so tests must ask server->port() for the real one before they
  // write a Host header.
  return MetricsServer::start(io.io().get_executor(), IPEndpoint{address, *parseIP(address), 0},
                              [] { return std::string("up 1\n"); })
      .value();
}

// The status line of the answer to `request` sent to `address`:`port`.
std::string statusLine(const std::string& address, int port, const std::string& request) {
  test::TcpClient client(address, port);
  // "unsent" equals no status line, so a failed send shows up as a mismatch in the caller's
  // comparison.
  if (!client.send(request)) return "unsent";
  // Reading to the end relies on the server closing the connection, which is why the requests
  // carry "Connection: close" or speak HTTP/1.0.
  const std::string answer = client.readToEnd();
  return answer.substr(0, answer.find("\r\n"));
}

TEST(MetricsServer, AnswersTheMetricsToARequestThatNamesItsHost) {
  test::IoThreads io;
  auto server = listenOn(io, "127.0.0.1");
  const std::string port = std::to_string(server->port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // Holds the blank line that ends the header, so it has to be the last piece of a request.
  const std::string close = "Connection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  // The cases also fix the order of the checks. A foreign Host on the unknown path /x gets 403
  // rather than 404, so the Host rule comes before the path. Two Host lines get 400 even when both
  // are the right one. The path must match exactly once the query is cut off: /metrics? is served,
  // while /metricsx and /?metrics are not found.
  const std::vector<Case> cases{
      {"the metrics", "GET /metrics HTTP/1.1\r\n" + host + close, "HTTP/1.1 200 OK"},
      {"a query, as a scrape job's params send", "GET /metrics?module=relay&x=1 HTTP/1.1\r\n" + host + close,
       "HTTP/1.1 200 OK"},
      {"an empty query", "GET /metrics? HTTP/1.1\r\n" + host + close, "HTTP/1.1 200 OK"},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n" + host + close, "HTTP/1.1 200 OK"},
      {"another path", "GET /metricsx HTTP/1.1\r\n" + host + close, "HTTP/1.1 404 Not Found"},
      {"a path below", "GET /metrics/x?y HTTP/1.1\r\n" + host + close, "HTTP/1.1 404 Not Found"},
      {"the root", "GET /?metrics HTTP/1.1\r\n" + host + close, "HTTP/1.1 404 Not Found"},
      {"another method", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\n" + close,
       "HTTP/1.1 405 Method Not Allowed"},
      {"localhost", "GET /metrics HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + close, "HTTP/1.1 200 OK"},
      {"IPv6 loopback", "GET /metrics HTTP/1.1\r\nHost: [::1]:" + port + "\r\n" + close, "HTTP/1.1 200 OK"},
      {"a name rebound to this machine", "GET /metrics HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n" + close,
       "HTTP/1.1 403 Forbidden"},
      {"another loopback address", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n" + close,
       "HTTP/1.1 403 Forbidden"},
      {"our address without our port", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close,
       "HTTP/1.1 403 Forbidden"},
      {"an empty Host", "GET /metrics HTTP/1.1\r\nHost: \r\n" + close, "HTTP/1.1 403 Forbidden"},
      {"no Host at all", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"a second Host, foreign", "GET /metrics HTTP/1.1\r\n" + host + "Host: rebound.example\r\n" + close,
       "HTTP/1.1 400 Bad Request"},
      {"the same Host twice", "GET /metrics HTTP/1.1\r\n" + host + host + close, "HTTP/1.1 400 Bad Request"},
      {"a rebound name on another path", "GET /x HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n" + close,
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusLine("127.0.0.1", server->port(), c.request), c.status) << c.what;
}

// The listener's own address is the one a connection arrived on (with a wildcard listener, the
// address the client reached), beside the loopback names.
TEST(MetricsServer, ItsOwnAddressIsTheOneTheConnectionArrivedOn) {
  // Declared before the server, so the threads outlive the listener that runs on them.
  test::IoThreads io;
  struct Case {
    const char* listen;
    const char* connectTo;
    const char* host;
    const char* status;
  };
  const Case cases[] = {
      {"127.0.0.3", "127.0.0.3", "127.0.0.3", "HTTP/1.1 200 OK"},
      {"127.0.0.3", "127.0.0.3", "localhost", "HTTP/1.1 200 OK"},
      {"127.0.0.3", "127.0.0.3", "127.0.0.4", "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    // Each case gets a listener of its own with a new port, so the request has to be put together
    // inside the loop.
    auto server = listenOn(io, c.listen);
    const std::string port = std::to_string(server->port());
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: " + std::string(c.host) + ":" + port + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(statusLine(c.connectTo, server->port(), request), c.status)
        << c.listen << " reached at " << c.connectTo << " as " << c.host;
  }
}

// /healthz answers from the health source at each request: 200 only while every component it
// names is active; HEAD the same status without the body.
TEST(MetricsServer, TheHealthCheckIsHealthyOnlyWhileEveryComponentIsActive) {
  test::IoThreads io;
  auto server = listenOn(io, "127.0.0.1");
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nConnection: close\r\n\r\n";
  // Opens a new connection for each call, since the request asks the server to close the old one.
  // Unlike statusLine it returns the whole answer, because the body is compared too.
  auto answerTo = [&](const std::string& text) {
    test::TcpClient client("127.0.0.1", server->port());
    return client.send(text) ? client.readToEnd() : std::string("unsent");
  };
  // The 4 skips the CR LF CR LF that ends the header; a HEAD answer has nothing after it and
  // yields "".
  auto body = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
  // No source set yet: nothing is known to run.
  EXPECT_EQ(statusLine("127.0.0.1", server->port(), request), "HTTP/1.1 503 Service Unavailable");

  // Guards states, which the test thread changes between requests while the health source may read
  // it from an io thread.
  std::mutex mu;
  ComponentStates states;
  server->setHealthSource([&] {
    std::lock_guard hold(mu);
    // The copy to return is made before the lock is released.
    return states;
  });
  struct Case {
    ComponentStates states;
    const char* status;
    const char* body;
  };
  // No components at all counts as unhealthy, although "every one is active" would hold for an
  // empty set. One failed component among active ones is enough for 503. Bodies are compared byte
  // for byte, final line feed included, and frps stands before sing-box even though the case lists
  // the proxy first.
  const std::vector<Case> cases{
      {{}, "HTTP/1.1 503 Service Unavailable", "{\"components\":{},\"healthy\":false}\n"},
      {{{Component::proxy, "active"}, {Component::forwardServer, "active"}}, "HTTP/1.1 200 OK",
       "{\"components\":{\"frps\":\"active\",\"sing-box\":\"active\"},\"healthy\":true}\n"},
      {{{Component::proxy, "active"}, {Component::forwardServer, "failed"}}, "HTTP/1.1 503 Service Unavailable",
       "{\"components\":{\"frps\":\"failed\",\"sing-box\":\"active\"},\"healthy\":false}\n"},
      {{{Component::proxy, "inactive"}, {Component::forwardClient, "inactive"}}, "HTTP/1.1 503 Service Unavailable",
       "{\"components\":{\"frpc\":\"inactive\",\"sing-box\":\"inactive\"},\"healthy\":false}\n"},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the mutex before the request goes out. Held any longer, it would
      // block the health source, and the test would wait for an answer that cannot come.
      std::lock_guard hold(mu);
      states = c.states;
    }
    const std::string answer = answerTo(request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.body;
    EXPECT_EQ(body(answer), c.body);
    std::string head = request;
    // Swaps the three characters of "GET" for "HEAD"; the rest of the request stays the same, so
    // the status must match too.
    head.replace(0, 3, "HEAD");
    const std::string headAnswer = answerTo(head);
    EXPECT_EQ(headAnswer.substr(0, headAnswer.find("\r\n")), c.status) << c.body;
    EXPECT_EQ(body(headAnswer), "");
  }
  // The last case left the components inactive, so a 405 here instead of 503 shows that the method
  // is judged before health.
  EXPECT_EQ(statusLine("127.0.0.1", server->port(), "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                        std::to_string(server->port()) + "\r\nContent-Length: 0\r\n"
                                                        "Connection: close\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed");
  // The server was declared before mu and states and is destroyed after them. Closing it here
  // happens while the variables its health source refers to still exist.
  server->close();
}

}  // namespace
}  // namespace tavrin
