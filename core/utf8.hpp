// Small UTF-8 helpers: field limits count Unicode code points, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::utf8 {

// Decodes the sequence at s[i]: its length and code point, or length 0 when it is not valid UTF-8.
struct Decoded {
  std::size_t length;
  std::uint32_t codePoint;
};
Decoded decode(std::string_view s, std::size_t i);

// Code points in s; each byte that is not part of a valid sequence counts as one.
std::size_t codePointCount(std::string_view s);

// White space as Unicode defines it (the ASCII blanks, NEL, NBSP and the space separators).
bool isSpace(std::uint32_t codePoint);

// True when s holds nothing but white space (or nothing at all).
bool isBlank(std::string_view s);

}  // namespace tavrin::utf8
