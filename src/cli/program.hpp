// Which of the two programs this process is: `tavrin-relay` on the public machine or
// `tavrin-connector` at home. Both run the same commands; every name a command prints, writes or
// installs comes from here, so no command is written twice.
#pragma once

#include <string>
#include <string_view>

#include "core/role.hpp"

namespace tavrin::cli {

struct Program {
  std::string_view name;         // the program's file name, the head of its usage and flag sets
  Role role;                     // the role its commands open the state directory with
  std::string_view displayWord;  // how its own texts name the side: "Relay", "Connector"
  std::string_view serviceRole;  // what the service does, for the unit's description
  bool pairs;                    // whether `pair` is one of its commands

  // The systemd unit, "NAME.service".
  std::string serviceUnit() const { return std::string(name) + ".service"; }
  // The service's state directory, "/var/lib/NAME" (the unit's StateDirectory=NAME).
  std::string stateDir() const { return "/var/lib/" + std::string(name); }
  // Where install keeps its releases by default, "/opt/NAME".
  std::string defaultPrefix() const { return "/opt/" + std::string(name); }
  // The folder of the default --config-dir inside the user's configuration folder.
  std::string_view configFolder() const { return name; }
};

inline constexpr Program relayProgram{"tavrin-relay", Role::relay, "Relay", "public relay and web manager", true};
// Pairing is done once per deployment, where the relay's certificate and key are; the home side
// receives its connector/ folder from it and makes no credentials of its own.
inline constexpr Program connectorProgram{"tavrin-connector", Role::connector, "Connector", "home connector and web manager",
                                          false};

}  // namespace tavrin::cli
