// The public TLS entry of one serve run. It listens once its port is free: an applied revision
// from before the entry was turned on has its proxy listening on that very port, and keeps
// serving there (the connector stays online) until a revision whose proxy listens on loopback is
// applied; the entry starts right after that apply, with no restart of the manager.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ip.hpp"
#include "frontend/frontend.hpp"
#include "store/controller.hpp"

namespace tavrin {
class Runtime;
}

namespace tavrin::cli {

class PublicEntry {
 public:
  // `manager` is the manager's side (none in a desktop child); nothing listens yet.
  PublicEntry(boost::asio::any_io_executor executor, IPEndpoint endpoint, std::shared_ptr<ConnListener> manager,
              Runtime& runtime, bool desktopChild);
  ~PublicEntry() { close(); }
  PublicEntry(const PublicEntry&) = delete;
  PublicEntry& operator=(const PublicEntry&) = delete;

  // Listens when it does not yet; a port still taken is said once per attempt, with what to do.
  void tryStart();
  void close();

 private:
  std::string heldByTheProxy();

  const boost::asio::any_io_executor executor_;
  const IPEndpoint endpoint_;
  const std::shared_ptr<ConnListener> manager_;
  Runtime& runtime_;
  const bool desktopChild_;
  std::mutex mu_;
  std::shared_ptr<Frontend> listening_;
  bool closed_ = false;
};

// The runtime as the store's controller, with the public entry started after each successful
// restart (an apply from the manager), while it does not listen yet.
class EntryAfterRestart final : public Controller {
 public:
  // `entry` is set once, before the manager serves; empty without the public entry.
  EntryAfterRestart(Runtime& runtime, std::optional<PublicEntry>& entry) : runtime_(runtime), entry_(entry) {}

  ComponentStates Components() override;
  Result<void> Restart(const json::Object& document, const Plan& plan) override;
  Result<std::optional<std::uint64_t>> Reconfigure(const json::Object& document, const Plan& plan) override;
  Result<void> Stop() override;

 private:
  Runtime& runtime_;
  std::optional<PublicEntry>& entry_;
};

}  // namespace tavrin::cli
