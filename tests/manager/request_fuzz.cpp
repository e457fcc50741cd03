// The request path after the socket: target, headers and body of arbitrary bytes through the
// guards and the routes of a real state directory. Every input gets one whole answer with the
// security headers and a status the manager uses; nothing crashes or hangs.
//
// Input: a first line "METHOD TARGET", header lines "Name: value", an empty line, then the body.
// "$SESSION" and "$CSRF" in a header value stand for a signed-in session, so the routes behind
// the session check are reached too.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "engine_plan/open_store.hpp"
#include "manager/i18n/i18n_script.hpp"
#include "manager/manager_handler.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavrin;

struct Harness {
  test::TempDir temp;
  std::unique_ptr<Store> store = NewStore(temp / "state", "relay").value();
  ManagerHandler handler{*store,
                         readManagementSettings(*store, *store->revisions().load().value().at("management").object(),
                                                ListenPort::any)
                             .value(),
                         loadMessageCatalog("i18n/en/server.json").value(),
                         buildI18nScript().value(),
                         wallClock,
                         "dev"};
  SessionToken session;

  Harness() {
    handler.setListener("http", 8080);
    if (!handler.admin().bootstrap(false)) std::abort();
    session = handler.admin().createSession();
  }
};

std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Request parse(std::string_view input, const Harness& h) {
  Request request;
  auto line = [&input]() {
    auto end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
  };
  std::string_view first = line();
  auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  request.target = space == std::string_view::npos ? "" : std::string(first.substr(space + 1));
  for (std::string_view header = line(); !header.empty(); header = line()) {
    auto colon = header.find(':');
    std::string value(colon == std::string_view::npos ? "" : header.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    value = replaceAll(replaceAll(value, "$SESSION", h.session.id), "$CSRF", h.session.csrf);
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::move(value));
  }
  request.body = std::string(input);
  request.peerHost = request.body.size() % 2 ? "127.0.0.1" : "203.0.113.9";
  request.localHost = "127.0.0.1";
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  static const std::set<int> statuses{200, 400, 401, 403, 404, 405, 409, 413, 415, 429, 500};
  const Request request = parse(std::string_view(reinterpret_cast<const char*>(data), size), harness);
  const Response answer = harness.handler.serveHTTP(request);
  if (!statuses.contains(answer.status)) std::abort();
  if (answer.header("Content-Security-Policy").value_or("").empty()) std::abort();
  if (answer.header("Content-Length") != std::to_string(answer.body.size())) std::abort();
  if (answer.status != 200 && !decodeJSON(answer.body)) std::abort();
  return 0;
}
