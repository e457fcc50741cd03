// The run state: status.json, written by apply and recovery; runtime.json, the serving
// process's report of what its components run, believed only while that process holds the
// directory's serve lock; and last-good.json, what a serving process starts.
#include "store/run_state.hpp"

#include <unistd.h>

#include <set>

#include "core/checks.hpp"
#include "core/clock.hpp"
#include "core/durable.hpp"
#include "core/lock.hpp"
#include "core/platform/platform.hpp"
#include "store/file_status.hpp"

namespace tavrin {
namespace {

// Not ".lock": saves, applies and the maintenance commands take that one briefly.
constexpr std::string_view kServeLock = ".serve-lock";

bool validRunState(const json::Object& state) {
  static const std::set<std::string, std::less<>> errors = {"applyFailed", "stateRecovered", "legacyRuntimeRolledBack"};
  for (const auto& [key, value] : state) {
    if (key != "appliedRevision" && key != "error" && key != "appliedAt" && key != "failedRevision") return false;
  }
  auto applied = state.find("appliedRevision");
  if (applied == state.end() || (!applied->second.isNull() && !intValue(&applied->second))) return false;
  auto error = state.find("error");
  if (error != state.end() && !error->second.isNull()) {
    const std::string* text = error->second.string();
    if (text == nullptr || !errors.contains(*text)) return false;
  }
  return true;
}

std::optional<std::int64_t> reportedPid(const std::string& runtimeFile) {
  auto report = readObj(runtimeFile);
  if (!report) return std::nullopt;
  auto pid = report->find("pid");
  return pid == report->end() ? std::nullopt : intValue(&pid->second);
}

// The state table as runtime.json and the status answer spell it: by component key.
json::Object componentsObject(const ComponentStates& components) {
  json::Object states;
  for (const auto& [component, state] : components) states.emplace(std::string(componentKey(component)), state);
  return states;
}

}  // namespace

Result<ReleaseAction> RunState::holdServeLock() const {
  const std::string file = dir_.file(kServeLock);
  for (int attempt = 1;; ++attempt) {
    auto held = lockFile(file, true);
    if (held) return held;
    auto other = lockHeld(file);
    if (!other) return fail(held.error());
    // Refused, yet free a moment later: its holder had just ended, or on Windows a status
    // looked at it (which it can only do by taking it for an instant).
    if (!*other) {
      if (attempt < 3) continue;
      return fail(held.error());
    }
    std::string running = "serve already running for " + dir_.path;
    // The holder writes its report before anything else, so the pid there is its own.
    if (auto pid = reportedPid(dir_.file("runtime.json"))) running += " (pid " + std::to_string(*pid) + ")";
    return failPlain(running);
  }
}

Result<std::optional<json::Object>> RunState::lastGood() const {
  const std::string file = dir_.file("last-good.json");
  if (platform::fileKindOf(file) == platform::FileKind::missing) return std::optional<json::Object>();
  auto document = readObj(file);
  if (!document) return failPlain(file + " is damaged");
  return std::optional<json::Object>(std::move(*document));
}

Result<json::Object> RunState::state() const {
  const std::string file = dir_.file("status.json");
  if (!canExamine(file)) {
    return json::Object{{"appliedRevision", nullptr}, {"error", nullptr}};
  }
  auto state = readObj(file);
  if (!state || !validRunState(*state)) {
    return failConfig("invalidState", "运行状态文件损坏，原文件已保留。", 409);
  }
  return state;
}

Result<json::Object> RunState::status() const {
  auto document = revisions_.load();
  if (!document) return fail(document.error());
  return status(*document);
}

Result<json::Object> RunState::status(const json::Object& document) const {
  auto current = state();
  if (!current) return fail(current.error());
  ComponentStates components = controller_ ? controller_->Components() : recordedComponents();

  json::Object result = *current;
  const json::Value desired = document.count("revision") ? document.at("revision") : json::Value();
  json::Object states = componentsObject(components);
  auto applied = intValue(&result["appliedRevision"]);
  auto wanted = intValue(&desired);
  result["desiredRevision"] = desired;
  result["components"] = std::move(states);
  // A service restart that failed may have left no last-good.json (it is kept aside then): what
  // was applied is then not what a start runs.
  auto startable = lastGood();
  json::Value nextStart;
  if (startable && *startable) {
    if (auto revision = (*startable)->find("revision"); revision != (*startable)->end()) nextStart = revision->second;
  }
  auto starts = intValue(&nextStart);
  result["savedIsApplied"] = applied.has_value() && wanted.has_value() && *applied == *wanted && starts == applied;
  result["nextStartRevision"] = std::move(nextStart);
  if (!startable) result["lastGoodDamaged"] = true;
  return result;
}

ComponentStates RunState::recordedComponents() const {
  ComponentStates components;
  for (Component component : componentsOf(dir_.role)) components[component] = "unavailable";
  auto file = readObj(dir_.file("runtime.json"));
  if (!file) return components;
  // A pid alone proves nothing (the writer may be gone and its number reused): the writer is
  // alive exactly while the serve lock is held.
  auto serving = lockHeld(dir_.file(kServeLock));
  if (!serving) return components;
  if (!*serving) {
    for (auto& [key, state] : components) state = "stopped";
    return components;
  }
  auto recorded = file->find("components");
  const json::Object* states = recorded == file->end() ? nullptr : recorded->second.object();
  if (states == nullptr) return components;
  for (auto& [component, state] : components) {
    auto found = states->find(std::string(componentKey(component)));
    if (found != states->end() && found->second.string()) state = *found->second.string();
  }
  return components;
}

void RunState::writeRuntimeState(const json::Value& revision, const ComponentStates& components) const {
  json::Object report{{"revision", revision},
                      {"components", componentsObject(components)},
                      {"updatedAt", unixNanos()},
                      {"pid", static_cast<std::int64_t>(::getpid())}};
  (void)atomicWrite(dir_.file("runtime.json"), json::Value(std::move(report)));
}

}  // namespace tavrin
