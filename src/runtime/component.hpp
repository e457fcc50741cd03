// What the runtime runs: an engine behind one interface. A component is made from checked
// options, started once, and closed once it is no longer wanted; its owner holds it alone.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "handover/traffic.hpp"

namespace tavrin {

// A component key's state; stateText is its form in the state table that leaves the process.
enum class ComponentState { inactive, active, failed };

std::string_view stateText(ComponentState state);

class Component {
 public:
  virtual ~Component() = default;  // closes
  // Opens its listeners, or begins reaching out, on the engine's own threads.
  virtual Result<void> start() = 0;
  // Ends every task of the engine and returns once they have ended; a second close does nothing.
  // Call it from any thread but the engine's own.
  virtual void close() = 0;
  // Adds what it counts to `reading` (its rows, the tunnel); any thread, while it runs.
  virtual void readTraffic(TrafficReading& reading) const = 0;
};

}  // namespace tavrin
