// Applying a saved revision to the engines, and the dry run of a draft.
#include <chrono>
#include <mutex>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/checks.hpp"
#include "core/clock.hpp"
#include "core/durable.hpp"
#include "core/log.hpp"
#include "net/dial.hpp"
#include "render/redact.hpp"
#include "store/damaged_copy.hpp"
#include "store/store.hpp"

namespace tavrin {
namespace {

// A document without the field gives null instead of a failure.
json::Value revisionOf(const json::Object& document) {
  auto found = document.find("revision");
  return found == document.end() ? json::Value() : found->second;
}

// Whether a TCP connection to host:port opens within two seconds; it is closed at once.
bool tcpReachable(const std::string& host, std::uint16_t port) {
  // A private io_context turns the asynchronous dial into a blocking call: run() returns once the
  // coroutine has ended, so the locals it captured by reference outlive it.
  boost::asio::io_context io;
  bool opened = false;
  boost::asio::co_spawn(
      io, [&]() -> net::Task<void> { opened = (co_await net::dial(host, port, std::chrono::seconds(2))).has_value(); },
      boost::asio::detached);
  io.run();
  return opened;
}

}  // namespace

Result<json::Object> Store::apply(const json::Value& expected, Controller& controller) const {
  // Held until return, so two applies through this store cannot interleave their load, engine
  // change and status writes.
  std::lock_guard applying(applyMu_);
  auto unlock = dir_.lock();
  if (!unlock) return fail(unlock.error());

  auto document = revisions_.load();
  if (!document) return fail(document.error());
  const json::Value revision = revisionOf(*document);
  // A caller that expects revision 6 while 7 is saved gets the 409 here, before an engine or a
  // status file is touched.
  auto expectedRevision = intValue(&expected);
  if (!expectedRevision || expectedRevision != intValue(&revision)) {
    return failConfig("conflict", "配置已修改，未应用其他修订。", 409);
  }
  auto values = secrets_.values();
  if (!values) return fail(values.error());
  auto read = revisions_.read(json::Value(*document), *values);
  if (!read) return fail(read.error());
  // Taken before anything changes, so that a failure can be recorded on top of the state that held
  // until now.
  auto previous = runState_.state();
  json::Object before = previous ? *previous : json::Object{{"appliedRevision", nullptr}, {"error", nullptr}};

  // Starts from the earlier state, so appliedRevision keeps its value: with 5 applied and 6
  // failing, status.json says appliedRevision 5 and failedRevision 6. The write's own result is
  // dropped, and the caller still gets applyFailed.
  auto failed = [&](const Error& error) -> Result<json::Object> {
    logRedacted("apply revision " + std::to_string(*expectedRevision) + " failed: " + error.text(), *values);
    json::Object recorded = before;
    recorded["error"] = "applyFailed";
    recorded["failedRevision"] = revision;
    (void)atomicWrite(dir_.file("status.json"), json::Value(std::move(recorded)));
    return failConfig("applyFailed", "配置已保存但未生效；已尝试恢复上一份运行配置。", 409);
  };

  // A plan that cannot be made fails before the controller is called, so there is nothing to
  // recover.
  auto plan = planOf(json::Value(*document), *read, *values);
  if (!plan) return failed(plan.error());
  // Must be read before Reconfigure, after which the file may already hold the new document. Both
  // the recovery and previous-good.json use this copy.
  std::optional<json::Object> lastGood = dir_.readOptional("last-good.json");
  // Both controllers replace last-good.json (the service's before it restarts): a damaged one is
  // kept first, or nothing is applied.
  if (auto kept = keepAsideIfDamaged(dir_, "last-good"); !kept) return fail(kept.error());
  auto restarted = controller.Reconfigure(*document, *plan);
  if (!restarted) {
    bool recovered = false;
    // The last good document is planned again with the present secrets and restarted. If there is
    // none, or its plan or restart fails, the controller is stopped. The error passed on is the
    // one from Reconfigure even when the recovery worked.
    if (lastGood) {
      auto lastPlan = this->plan(json::Value(*lastGood), *values);
      recovered = lastPlan && controller.Restart(*lastGood, *lastPlan).has_value();
    }
    if (!recovered) (void)controller.Stop();
    return failed(restarted.error());
  }

  // Applying the same document twice must not push out the older one: with 6 last good, applying 7
  // stores 6 here, and applying 7 again leaves 6 in place. This step is best effort: if a damaged
  // previous-good.json cannot be kept aside, it is left as it is and the apply goes on.
  if (lastGood && !sameJSON(json::Value(*lastGood), json::Value(*document)) && keepAsideIfDamaged(dir_, "previous-good")) {
    (void)atomicWrite(dir_.file("previous-good.json"), json::Value(*lastGood));
  }
  // Written before status.json, so that a revision is recorded as applied only once its document
  // is stored as the last good one.
  if (auto written = atomicWrite(dir_.file("last-good.json"), json::Value(*document)); !written)
    return fail(written.error());
  json::Object applied{{"error", nullptr}, {"appliedRevision", revision}, {"appliedAt", unixSeconds()}};
  if (auto written = atomicWrite(dir_.file("status.json"), json::Value(std::move(applied))); !written) {
    return fail(written.error());
  }
  // Reached only after both files are written; each earlier return skips it.
  secrets_.collect();
  // How many open connections the new revision no longer allowed; null where the controller cannot tell.
  const json::Value cut = *restarted ? json::Value(static_cast<std::int64_t>(**restarted)) : json::Value();
  logLine("apply revision " + std::to_string(*expectedRevision) + " applied; open connections cut: " +
          encodeCompact(cut, false).value_or("null"));
  return json::Object{{"error", nullptr}, {"appliedRevision", revision}, {"cutConnections", cut}};
}

// Goes as far as the plan and takes no controller, so the engines keep running what they ran. The
// reason a plan failed is replaced by one general refusal.
Result<json::Object> Store::test(const json::Value& document, const json::Value& update) const {
  auto prepared = revisions_.prepare(document, update);
  if (!prepared) return fail(prepared.error());
  if (!planOf(json::Value(prepared->draft), prepared->read, prepared->secrets)) {
    return failConfig("componentCheckFailed", "组件配置校验失败；请检查证书、凭据与内置组件配置。", 400);
  }
  // Stays null unless the draft is a HomeDocument, the kind with an outbound server to dial. An
  // unreachable server gives false, and the draft still passes.
  json::Value reachable;
  if (const auto* home = std::get_if<HomeDocument>(&prepared->read)) {
    reachable = tcpReachable(home->outbound.server, home->outbound.serverPort);
  }
  return json::Object{
      {"draftRevision", revisionOf(prepared->draft)},
      {"configValid", true},
      {"relayTcpReachable", reachable},
      {"message", "组件配置已通过；TCP 可达不等于代理认证、家庭隧道或媒体播放成功。"},
  };
}

}  // namespace tavrin
