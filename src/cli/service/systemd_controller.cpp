#include "cli/service/systemd_controller.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/service/systemd.hpp"
#include "core/checks.hpp"
#include "core/clock.hpp"
#include "core/durable.hpp"
#include "store/store.hpp"

namespace tavrin::cli {
namespace {

enum class Report { pending, failed, running };

// What one run-state file says about the restart that began at `since`.
Report readReport(const json::Object& file, std::int64_t since, const json::Value& revision) {
  auto updated = file.find("updatedAt");
  auto updatedAt = updated == file.end() ? std::nullopt : intValue(&updated->second);
  if (!updatedAt || *updatedAt < since) return Report::pending;  // written before this restart
  auto components = file.find("components");
  const json::Object* states = components == file.end() ? nullptr : components->second.object();
  if (states == nullptr || states->empty()) return Report::pending;
  bool allActive = true;
  for (const auto& [key, state] : *states) {
    const std::string* text = state.string();
    if (text != nullptr && *text == "failed") return Report::failed;
    allActive = allActive && text != nullptr && *text == "active";
  }
  auto ran = file.find("revision");
  if (allActive && ran != file.end() && sameJSON(ran->second, revision)) return Report::running;
  return Report::pending;
}

// Where Stop keeps the last good document: time-stamped, so that one kept earlier stays too.
std::string stoppedCopyName() { return "last-good.stopped." + std::to_string(unixNanos()) + ".json"; }

}  // namespace

ComponentStates systemdController::Components() { return store.runState().recordedComponents(); }

Result<void> systemdController::Restart(const json::Object& document, const Plan& plan) {
  if (auto written = atomicWrite(store.dir().file("last-good.json"), json::Value(document)); !written) return written;
  const std::int64_t since = unixNanos();
  if (auto restarted = systemctl({"restart", unit}); !restarted) return restarted;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pollEvery);
    auto file = readObj(store.dir().file("runtime.json"));
    if (!file) continue;
    switch (readReport(*file, since, plan.revision)) {
      case Report::failed: return failPlain("components failed to start");
      case Report::running: return {};
      case Report::pending: break;
    }
  }
  return failPlain("timed out waiting for components");
}

// The restarted service must find no applied revision, yet the document stays: moved aside under a
// name of its own, from where an operator can put it back once the service restarts again. When it
// cannot be moved, the service is not restarted onto it.
Result<void> systemdController::Stop() {
  const std::string lastGood = store.dir().file("last-good.json");
  if (::rename(lastGood.c_str(), store.dir().file(stoppedCopyName()).c_str()) != 0 && errno != ENOENT) {
    return fail(Error::system(errno).wrap("keep " + lastGood + " aside"));
  }
  return systemctl({"restart", unit});
}

}  // namespace tavrin::cli
