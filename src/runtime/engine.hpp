// What the runtime runs: an engine behind one interface. A component is made from checked
// options, started once, and closed once it is no longer wanted; its owner holds it alone. While
// it runs it may take a new revision's options in place, as far as its engine can.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"
#include "engines/proxy/options/options.hpp"
#include "handover/traffic.hpp"

namespace tavrin {

// A component key's state; stateText is its form in the state table that leaves the process.
enum class ComponentState { inactive, active, failed };

std::string_view stateText(ComponentState state);

// The options one component runs with, as a plan holds them.
using ComponentOptions = std::variant<proxy::Options, forward::ServerConfig, forward::ClientDocument>;

// A change a running component has checked and can make in place: making it cannot fail, and
// returns the open connections it cut.
using InPlaceChange = std::function<std::uint64_t()>;

class Engine {
 public:
  virtual ~Engine() = default;  // closes
  // Opens its listeners, or begins reaching out, on the engine's own threads.
  virtual Result<void> start() = 0;
  // Ends every task of the engine and returns once they have ended; a second close does nothing.
  // Call it from any thread but the engine's own.
  virtual void close() = 0;
  // Adds what it counts to `reading` (its rows, the tunnel); any thread, while it runs.
  virtual void readTraffic(TrafficReading& reading) const = 0;
  // The connections it carries now, which closing it would cut (as far as it counts them).
  virtual std::uint64_t openConnections() const = 0;
  // How it would run with `next` instead: a change to make in place (one that changes nothing
  // when the options are the same), or nothing when it must be made again. Changes nothing yet.
  virtual std::optional<InPlaceChange> prepareChange(const ComponentOptions& next) = 0;
};

}  // namespace tavrin
