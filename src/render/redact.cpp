#include "render/redact.hpp"

#include "core/log.hpp"

namespace tavrin {

std::string redact(std::string line, const json::Object& secrets) {
  for (const auto& [ref, value] : secrets) {
    const std::string* secret = value.string();
    // Short values are left alone: they would mask ordinary words and numbers.
    if (secret == nullptr || secret->size() <= 7) continue;
    for (auto at = line.find(*secret); at != std::string::npos; at = line.find(*secret, at)) {
      line.replace(at, secret->size(), "[redacted]");
      at += 10;
    }
  }
  return line;
}

void logRedacted(const std::string& line, const json::Object& secrets) { logLine(redact(line, secrets)); }

}  // namespace tavrin
