// The small field checks the document validators are built from. Each refusal is the ConfigError
// callers show to people, with its fixed code, status and message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin {

// The value must be an object holding only allowed keys and every required key (null counts).
Result<void> checkKeys(const json::Value* value, const std::vector<std::string_view>& allowed,
                       const std::vector<std::string_view>& required);

// The value as a list of 1 to `most` items; nullptr for anything else.
const json::Array* listOf(const json::Value* value, std::size_t most);

// Number text that is a base-10 int64, or a program-built integer; nothing else.
std::optional<std::int64_t> intValue(const json::Value* value);

// A non-blank string of at most 256 code points with no control characters; returned as given.
Result<std::string> text(const json::Value* value, std::string_view label);
Result<std::string> host(const json::Value* value);
Result<std::string> identifier(const json::Value* value);
// A port from 1 to 65535.
Result<std::uint16_t> port(const json::Value* value);

// Loopback or one of the local-network prefixes; false for anything that is not a bare address.
bool isLANAddress(std::string_view address);

bool parseUUID(const json::Value* value);

// The 16 bytes of a user id in any form parseUUID accepts.
std::optional<std::array<std::uint8_t, 16>> uuidBytes(std::string_view text);

// The refusal `text` gives for a field: "<label> 无效。"
Error invalidField(std::string_view label);

}  // namespace tavrin
