// The HTTP-01 challenge (RFC 8555 section 8.3), the fallback on port 80 where the operator allows
// it: GET /.well-known/acme-challenge/<token> answers the token's key authorization as text.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::acme {

inline constexpr std::string_view kHttpChallengePrefix = "/.well-known/acme-challenge/";

class HttpTokens {
 public:
  void add(const std::string& token, std::string keyAuthorization);
  void remove(const std::string& token);
  // The body for a request target, or nothing (an unknown token, another path, a query string).
  [[nodiscard]] std::optional<std::string> answer(std::string_view target) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> answers_;
};

}  // namespace tavrin::acme
