// The body rule of POST requests: JSON with a declared length, read strictly.
#pragma once

#include <cstddef>

#include "core/error.hpp"
#include "core/json.hpp"
#include "manager/http_message.hpp"

namespace tavrin {

inline constexpr std::size_t kMaxBodyBytes = 262144;

Result<json::Object> readBody(const Request& request);

// The declared Content-Length when it is plain decimal digits.
std::optional<std::size_t> declaredLength(const Request& request);

}  // namespace tavrin
