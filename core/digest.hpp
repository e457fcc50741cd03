// Content digests.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin {

// SHA-256 of the bytes: the 32 bytes themselves, or as 64 lower-case hex digits.
std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
// SHA-256 of a regular file's bytes (no final link followed), read through in pieces so that a
// file of any size costs no more memory than a small one; the reader's error otherwise.
Result<std::string> sha256FileHex(const std::string& path);

}  // namespace tavrin
