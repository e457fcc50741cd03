/*
 * Keeps a map from token to key authorization under a mutex, so answers can be added, withdrawn
 * and looked up from different threads.
 */
#include "acme/http_tokens.hpp"

namespace tavrin::acme {

void HttpTokens::add(const std::string& token, std::string keyAuthorization) {
  std::lock_guard lock(mutex_);
  answers_[token] = std::move(keyAuthorization);
}

void HttpTokens::remove(const std::string& token) {
  std::lock_guard lock(mutex_);
  answers_.erase(token);
}

std::optional<std::string> HttpTokens::answer(std::string_view target) const {
  if (!target.starts_with(kHttpChallengePrefix)) return std::nullopt;
  std::string_view token = target.substr(kHttpChallengePrefix.size());
  std::lock_guard lock(mutex_);
  auto found = answers_.find(token);
  if (found == answers_.end()) return std::nullopt;
  // Copied under the lock, so the answer outlives a remove() that follows.
  return found->second;
}

}  // namespace tavrin::acme
