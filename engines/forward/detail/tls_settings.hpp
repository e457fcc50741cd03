#pragma once

#include "engines/forward/detail/asio.hpp"
#include "engines/forward/tls.hpp"

namespace tavrin::forward {

struct TLSSettings {
  explicit TLSSettings(detail::asio::ssl::context::method method) : context(method) {}
  detail::asio::ssl::context context;
};

}  // namespace tavrin::forward
