// Engine log lines at the document's level, through the process log. Lines never carry user ids.
#pragma once

#include <string_view>

#include "engines/proxy/options/options.hpp"

namespace tavrin::proxy {

enum class Level { trace, debug, info, warn, error };

class EngineLog {
 public:
  explicit EngineLog(const LogOptions& options);
  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

 private:
  int threshold_;  // lines below it are dropped; above every level when logging is off
};

}  // namespace tavrin::proxy
