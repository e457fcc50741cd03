// Every log line that may hold a secret goes through logRedacted: each secret value longer than
// seven bytes, as it is or escaped as a JSON string, is replaced by "[redacted]" before the line
// is written.
#pragma once

#include <string>

#include "core/json.hpp"

namespace tavrin {

std::string redact(std::string line, const json::Object& secrets);
void logRedacted(const std::string& line, const json::Object& secrets);

}  // namespace tavrin
