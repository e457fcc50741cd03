// The cryptography behind the administrator credential: the stored scrypt digest of the password,
// the SHA-256 of the bootstrap token, and comparisons that take the same time wherever they differ.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"

namespace tavrin {

// scrypt (N = 16384, r = 8, p = 1, 64 bytes) of the password's UTF-8 bytes, as 128 hex digits.
Result<std::string> adminDigest(std::string_view password, std::span<const std::uint8_t> salt);

// Equal lengths first; then every byte is compared, so the time does not tell where they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// The bytes of a hexadecimal text (either case), or nothing when it is not one.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view hex);

}  // namespace tavrin
