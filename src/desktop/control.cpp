// Talking to a running child: reopening the page, the owner calls and stopping.
#include <chrono>
#include <thread>

#include "core/lock.hpp"
#include "desktop/desktop.hpp"
#include "desktop/http_client.hpp"
#include "desktop/platform.hpp"

namespace tavrin::desktop {
namespace {

constexpr std::size_t kTokenLength = 43;

struct Record {
  DesktopAddress address;
  std::string ownerToken;
};

const std::string* textField(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.string();
}

Result<Record> checkedRecord(const json::Object& record) {
  const std::string* url = textField(record, "url");
  auto address = url != nullptr ? parseDesktopAddress(*url) : std::nullopt;
  if (!address) return failPlain("invalid desktop launch address");
  const std::string* owner = textField(record, "ownerToken");
  return Record{*address, owner != nullptr ? *owner : ""};
}

std::string ownerBody(const std::string& token, const std::string* action) {
  json::Object body{{"token", token}};
  if (action != nullptr) body.emplace("action", *action);
  return jsonText(body);
}

// The desktop lock is free: no child runs. Taking it and letting go at once is the probe.
bool childGone(const DesktopFiles& files) { return static_cast<bool>(lockFile(files.childLock(), true)); }

}  // namespace

Result<void> openDesktopRecord(const DesktopFiles& files) {
  const std::string log = files.log();
  auto stored = readObj(files.record());
  if (!stored) return failPlain("Relay is starting; try again shortly (log: " + log + ")");
  auto record = checkedRecord(*stored);
  if (!record) return fail(record.error());

  auto answer = postJSON(record->address, "/api/desktop/open", ownerBody(record->ownerToken, nullptr));
  if (!answer) return failPlain("the running Relay page is unavailable; check desktop.log");
  auto body = answer->status == 200 ? decodeJSON(answer->body) : failPlain("");
  const std::string* token = body && body->object() != nullptr ? textField(*body->object(), "token") : nullptr;
  if (token == nullptr || token->size() != kTokenLength) {
    return failPlain("could not reopen the Relay page; check desktop.log");
  }
  const std::string page = record->address.origin() + "/desktop";
  if (!platform::openURL(page + "#launch=" + *token)) return failPlain("browser could not open; visit " + page);
  return {};
}

Result<json::Object> desktopOwnerCall(const DesktopFiles& files, const std::string& action) {
  auto stored = readObj(files.record());
  if (!stored) return fail(stored.error());
  auto record = checkedRecord(*stored);
  if (!record) return fail(record.error());
  if (!record->address.hasPort) return failPlain("invalid desktop launch address");

  auto answer = postJSON(record->address, "/api/desktop/control", ownerBody(record->ownerToken, &action));
  if (!answer) return failPlain("Relay is unavailable; open its log for details");
  auto body = answer->status == 200 ? decodeJSON(answer->body) : failPlain("");
  if (!body || body->object() == nullptr) return failPlain("local desktop authorization failed");
  return std::move(*body->object());
}

Result<void> stopDesktop(const DesktopFiles& files) {
  if (auto stopped = desktopOwnerCall(files, "stop"); !stopped) {
    if (childGone(files)) return {};
    return fail(stopped.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (childGone(files)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return failPlain("Relay is still stopping; try again shortly");
}

}  // namespace tavrin::desktop
