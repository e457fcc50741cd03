// The one HTTP client of the desktop side: a JSON POST to the child's manager on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "desktop/address.hpp"

namespace tavrin::desktop {

struct HttpAnswer {
  int status = 0;
  std::string body;  // empty when the answer's body was larger than the limit
};

// Posts `body` (JSON text) to `path` at the address, with the Origin header of the address and
// Content-Type application/json. The whole exchange gets 3 seconds; a redirect is an answer like
// any other, never followed; at most 4096 bytes of the answer's body are read. HTTPS answers
// must come with a certificate the system trusts for 127.0.0.1.
Result<HttpAnswer> postJSON(const DesktopAddress& address, std::string_view path, std::string_view body);

}  // namespace tavrin::desktop
