#include "cli/serve/serve_startup.hpp"

#include <iostream>

#include "core/log.hpp"
#include "render/redact.hpp"
#include "runtime/runtime.hpp"
#include "store/management.hpp"
#include "store/store.hpp"

namespace tavrin::cli {
namespace {

// A manager on loopback without the public entry reaches nobody else, so a broken secret or rule
// elsewhere in the document must not push it into recovery.
bool needsValidation(const json::Value& management) {
  if (frontendEndpoint(&management)) return true;
  auto address = ipAddressOf(management.find("listen"));
  return !address || !address->isLoopback();
}

std::optional<json::Object> savedManagement(const Store& store) {
  auto document = store.revisions().load();
  if (!document) return std::nullopt;
  auto found = document->find("management");
  if (found == document->end() || !found->second.isObject()) return std::nullopt;
  if (needsValidation(found->second)) {
    auto secrets = store.secrets().values();
    if (!secrets || !store.revisions().validate(json::Value(*document), *secrets)) return std::nullopt;
  }
  return *found->second.object();
}

}  // namespace

Result<SettledManagement> settleManagement(const Store& store, bool desktopChild) {
  json::Object management;
  if (auto saved = savedManagement(store)) {
    management = std::move(*saved);
  } else {
    json::Object blank = store.revisions().blank();
    const json::Object* blankManagement = blank["management"].object();
    if (blankManagement) management = *blankManagement;
    management["listen"] = "127.0.0.1";
    std::cout << "Configuration unavailable; using authenticated loopback recovery. Original files preserved."
              << std::endl;
  }
  json::Object settled = management;
  if (desktopChild) {
    management["listen"] = "127.0.0.1";
    management["https"] = false;
    management["allowedHosts"] = json::Array{"127.0.0.1", "localhost"};
  }
  auto settings =
      readManagementSettings(store, std::move(management), desktopChild ? ListenPort::any : ListenPort::saved);
  if (!settings) return fail(settings.error());
  return SettledManagement{std::move(*settings), std::move(settled)};
}

void startApplied(const Store& store, Runtime& runtime) {
  auto applying = store.holdApplyLock();
  auto lastGood = store.runState().lastGood();
  if (!lastGood) {
    logLine("applied revision cannot be started: " + lastGood.error().text() + "; the file is left as it is");
    runtime.markFailed();
    return;
  }
  std::optional<json::Object>& applied = *lastGood;
  if (!applied) {
    std::cout << "No applied revision yet; components stay stopped until a saved revision is applied." << std::endl;
    return;
  }
  auto secrets = store.secrets().values();
  if (!secrets) {
    logLine("cannot read secrets: " + secrets.error().text());
    return;
  }
  auto plan = store.plan(json::Value(*applied), *secrets);
  if (!plan) {
    logRedacted("applied revision is no longer valid: " + plan.error().text(), *secrets);
    runtime.markFailed();
    return;
  }
  if (runtime.Restart(*applied, *plan)) {
    auto revision = applied->find("revision");
    std::cout << "Started components for applied revision "
              << (revision == applied->end() ? "<nil>" : jsonText(revision->second)) << "." << std::endl;
  }
}

}  // namespace tavrin::cli
