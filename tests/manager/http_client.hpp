// A small blocking HTTP/1.1 client for the manager's tests, plain or TLS, on 127.0.0.1. Every wait
// gives up after a few seconds, so a server that hangs fails the test instead of stalling it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tavrin::test {

struct Call {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given; "Host" is added (127.0.0.1:port) unless listed, and a listed empty value is sent empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its Content-Length
};

// The call with each of `headers`, in turn, in place of any of the same name.
Call with(Call call, const std::vector<std::pair<std::string, std::string>>& headers);
// The call without any header of that name.
Call without(Call call, const std::string& name);

struct Answer {
  bool received = false;  // false when the connection broke before a whole answer
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  json::Value json() const;
  std::string header(const std::string& lowerName) const;
  // The "error" code of a JSON error body ("" when there is none).
  std::string code() const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, bool tls = false, int timeoutSeconds = 5);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const;
  // One request on the kept connection.
  Answer send(const Call& call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
Answer fetch(int port, const Call& call, bool tls = false);

}  // namespace tavrin::test
