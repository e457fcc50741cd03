#include "cli/serve/public_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <iostream>

#include "core/host_port.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::cli {

PublicEntry::PublicEntry(boost::asio::any_io_executor executor, IPEndpoint endpoint,
                         std::shared_ptr<ConnListener> manager, Runtime& runtime, bool desktopChild)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      manager_(std::move(manager)),
      runtime_(runtime),
      desktopChild_(desktopChild) {}

// What to do when the running proxy holds the entry's port: it belongs to a revision applied
// before the entry was turned on, and keeps it until a revision with its proxy on loopback runs.
std::string PublicEntry::heldByTheProxy() {
  const ProxyTarget target = runtime_.proxyTarget();
  const std::optional<IPEndpoint>& proxy = target.address;
  if (!target.running || !proxy || proxy->port != endpoint_.port || proxy->address.isLoopback()) return "";
  return " (the applied revision's proxy listens on " + joinHostPort(*proxy) +
         "; apply the saved revision, whose proxy listens on loopback, and the entry starts right after it)";
}

void PublicEntry::tryStart() {
  std::lock_guard hold(mu_);
  if (closed_ || listening_) return;
  const std::string address = joinHostPort(endpoint_);
  auto entry = NewFrontend(executor_, endpoint_, manager_, [runtime = &runtime_] { return runtime->proxyTarget(); });
  if (!entry) {
    logLine("public TLS entry " + address + " unavailable: " + entry.error().text() + heldByTheProxy() +
            "; manager and components keep running");
    return;
  }
  listening_ = std::move(*entry);
  boost::asio::co_spawn(executor_, [frontend = listening_]() -> boost::asio::awaitable<void> {
    (void)co_await frontend->Serve();
  }, boost::asio::detached);
  if (desktopChild_) {
    std::cout << "Public TLS entry: " << address << " (proxy SNI only; desktop manager stays on loopback)" << std::endl;
  } else {
    std::cout << "Public TLS entry: " << address
              << " (SNI of the applied proxy.serverName -> sing-box, other TLS -> manager)" << std::endl;
  }
}

void PublicEntry::close() {
  std::lock_guard hold(mu_);
  closed_ = true;
  if (listening_) listening_->Close();
}

ComponentStates EntryAfterRestart::Components() { return runtime_.Components(); }

Result<void> EntryAfterRestart::Restart(const json::Object& document, const Plan& plan) {
  auto restarted = runtime_.Restart(document, plan);
  if (restarted && entry_) entry_->tryStart();
  return restarted;
}

Result<std::optional<std::uint64_t>> EntryAfterRestart::Reconfigure(const json::Object& document, const Plan& plan) {
  auto changed = runtime_.Reconfigure(document, plan);
  if (changed && entry_) entry_->tryStart();
  return changed;
}

Result<void> EntryAfterRestart::Stop() { return runtime_.Stop(); }

}  // namespace tavrin::cli
