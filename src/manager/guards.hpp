// The guards every request passes before a route sees it: where it may come from, what its body
// must look like, and whose session it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "manager/auth/admin.hpp"
#include "manager/desktop/desktop_endpoints.hpp"
#include "manager/http/http_message.hpp"
#include "store/management_settings.hpp"
#include "store/store.hpp"

namespace tavrin {

struct SessionAuth {
  std::string id;
  std::string csrf;
  double expiresAt = 0;
};

// The origins of pages on `hosts` at `ports` under `scheme`: scheme "://" host, an IPv6 host in
// brackets, and ":" port unless the port is the scheme's default.
std::set<std::string> originsOf(std::string_view scheme, const std::vector<std::string>& hosts,
                                const std::vector<std::int64_t>& ports);

// The origin a request names by its Host under `scheme` (scheme "://" Host as sent), or an error
// when it has more than one Host; nothing when it has none or an empty one. Its Host is allowed
// when that origin is one of the listener's.
Result<std::optional<std::string>> hostOrigin(std::string_view scheme, const std::vector<std::string_view>& hosts);

// Where a request may come from (its Host and Origin, the connector's home-LAN rule, desktop
// mode's one origin) and whose session it carries.
class RequestGuards {
 public:
  RequestGuards(const Store& store, Admin& admin, const ManagementSettings& management, const DesktopEndpoints& desktop);

  // Known once the server listens; fixed before the first request.
  void setListener(const std::string& scheme, std::int64_t port);

  const std::set<std::string>& origins() const { return origins_; }
  Result<std::set<std::string>> requestOrigins(std::string_view peerHost, std::string_view localHost,
                                               std::string_view requestOrigin) const;
  Result<void> checkOrigin(const Request& request, bool isPost) const;
  Result<SessionAuth> authenticate(const Request& request, bool checkCSRF);

 private:
  std::set<std::string> allowedOrigins() const;

  const Store& store_;
  Admin& admin_;
  const ManagementSettings& management_;
  const DesktopEndpoints& desktop_;
  std::string scheme_ = "http";
  std::int64_t port_ = 0;
  std::set<std::string> origins_;  // fixed with the listener: the management object never changes
};

// The body rule of POST requests: JSON with a declared length, read strictly.
inline constexpr std::size_t kMaxBodyBytes = 262144;

Result<json::Object> readBody(const Request& request);

// The declared Content-Length when it is plain decimal digits.
std::optional<std::size_t> declaredLength(const Request& request);

}  // namespace tavrin
