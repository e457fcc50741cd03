#include "desktop/address.hpp"

#include <string>

#include "core/host_port.hpp"

namespace tavrin::desktop {

std::optional<DesktopAddress> parseDesktopAddress(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  DesktopAddress address;
  for (char c : url.substr(0, sep)) address.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;

  std::string_view rest = url.substr(sep + 3);
  const std::size_t hostEnd = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, hostEnd);
  rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  if (host.find('@') != std::string_view::npos) return std::nullopt;

  const std::size_t fragment = rest.find('#');
  const std::string_view pathAndQuery = rest.substr(0, fragment);
  if (pathAndQuery != "/desktop") return std::nullopt;  // also refuses any query, even an empty one

  std::string_view hostname = host;
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    hostname = host.substr(0, colon);
    const std::string_view port = host.substr(colon + 1);
    if (!port.empty()) {
      auto value = parsePort(port);
      if (!value) return std::nullopt;
      address.port = *value;
      address.hasPort = true;
    }
  }
  if (hostname != "127.0.0.1") return std::nullopt;
  address.host = address.hasPort ? std::string(hostname) + ":" + std::to_string(address.port) : std::string(hostname);
  if (!address.hasPort) address.port = address.scheme == "https" ? 443 : 80;
  return address;
}

}  // namespace tavrin::desktop
