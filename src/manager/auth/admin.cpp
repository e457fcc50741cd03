#include "manager/auth/admin.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "core/checks.hpp"
#include "core/clock.hpp"
#include "core/durable.hpp"
#include "core/read_file.hpp"
#include "core/tokens.hpp"
#include "core/utf8.hpp"
#include "manager/auth/credentials.hpp"
#include "store/file_status.hpp"

namespace tavrin {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kMaxSignInCodePoints = 1024;
constexpr std::size_t kMinPasswordCodePoints = 16;
constexpr std::size_t kMaxPasswordCodePoints = 256;

// A string member of a stored record; anything else reads as empty.
std::string_view stringMember(const json::Object& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->second.isString()) return {};
  return *it->second.string();
}

const json::Value* member(const json::Object& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &it->second;
}

}  // namespace

double wallClock() { return static_cast<double>(unixNanos()) / 1e9; }

Admin::Admin(std::string dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

std::string Admin::file(std::string_view name) const { return (fs::path(dir_) / name).string(); }

Result<void> Admin::bootstrap(bool force) {
  const double t = now_();
  if (!force) {
    if (canExamine(file("admin.json"))) return {};
    if (canExamine(file("bootstrap.json"))) {
      auto current = readObj(file("bootstrap.json"));
      if (!current) return fail(current.error());
      auto expiresAt = intValue(member(*current, "expiresAt"));
      // A record is kept only with its token beside it: one whose token file was never written (a
      // full disk), was lost or holds another token lets nobody sign in, so a new pair replaces it.
      if (expiresAt && static_cast<double>(*expiresAt) > t && tokenFileHolds(stringMember(*current, "hash"))) return {};
    }
  }
  std::string token = tokenURLSafe(kTokenBytes);
  json::Object record{
      {"expiresAt", static_cast<std::int64_t>(t + kBootstrapSeconds)},
      {"hash", sha256Hex(token)},
  };
  // The token first: a failed write never leaves a record standing for a token nobody can read.
  if (auto written = atomicBytes(file("bootstrap-token"), token + "\n"); !written) return written;
  return atomicWrite(file("bootstrap.json"), record);
}

bool Admin::tokenFileHolds(std::string_view hash) const {
  auto bytes = readFileBytes(file("bootstrap-token"));
  if (!bytes || !bytes->ends_with('\n')) return false;
  bytes->pop_back();
  return equalConstantTime(sha256Hex(*bytes), hash);
}

Result<bool> Admin::passwordMatches(const std::string& password, double t) const {
  if (canExamine(file("admin.json"))) {
    auto admin = readObj(file("admin.json"));
    if (!admin) return fail(admin.error());
    auto salt = hexDecode(stringMember(*admin, "salt")).value_or(std::vector<std::uint8_t>{});
    auto digest = adminDigest(password, salt);
    if (!digest) return fail(digest.error());
    if (equalConstantTime(*digest, stringMember(*admin, "hash"))) return true;
  }
  if (canExamine(file("bootstrap.json"))) {
    auto boot = readObj(file("bootstrap.json"));
    if (!boot) return fail(boot.error());
    auto expiresAt = intValue(member(*boot, "expiresAt")).value_or(0);
    // Using the token does not consume it: it stays valid until it expires or a password is set.
    if (t < static_cast<double>(expiresAt) && equalConstantTime(sha256Hex(password), stringMember(*boot, "hash"))) {
      return true;
    }
  }
  return false;
}

// The failures of `client` inside the window that ends at t. A list whose failures have all left
// the window can never limit anyone again, so it is dropped: the whole table is swept once per
// window, which keeps addresses that never come back from piling up in memory.
std::vector<double> Admin::recentFailuresLocked(std::string_view client, double t) {
  const double windowStart = t - kFailureWindowSeconds;
  if (t - lastFailureSweep_ >= kFailureWindowSeconds) {
    std::erase_if(failures_, [windowStart](const auto& entry) {
      return std::ranges::all_of(entry.second, [windowStart](double f) { return f <= windowStart; });
    });
    lastFailureSweep_ = t;
  }
  std::vector<double> kept;
  auto it = failures_.find(std::string(client));
  if (it == failures_.end()) return kept;
  std::ranges::copy_if(it->second, std::back_inserter(kept), [windowStart](double f) { return f > windowStart; });
  if (kept.empty()) failures_.erase(it);
  return kept;
}

std::size_t Admin::clientsWithFailures() {
  std::lock_guard lock(mu_);
  return failures_.size();
}

Result<SessionToken> Admin::authenticate(const json::Value& password, std::string_view client) {
  const std::string* text = password.string();
  if (text == nullptr || utf8::codePointCount(*text) > kMaxSignInCodePoints) {
    return failConfig("loginFailed", "登录失败。", 401);
  }
  // Sign-ins are handled one at a time, which keeps a guesser to one derivation at a time; on a
  // lock of their own, so session checks, sign-outs and the desktop sign-in never wait behind a
  // derivation. Only sign-ins change the failure table, so reading it first and writing it after
  // the derivation counts exactly as one held lock would.
  std::lock_guard signIn(signInMu_);
  const double t = now_();
  std::vector<double> kept;
  {
    std::lock_guard lock(mu_);
    kept = recentFailuresLocked(client, t);
  }
  if (kept.size() >= kFailureLimit) return failConfig("rateLimited", "登录尝试过多，请稍后重试。", 429);

  auto matched = passwordMatches(*text, t);
  if (!matched) return fail(matched.error());
  std::lock_guard lock(mu_);
  if (*matched) {
    std::erase_if(sessions_, [t](const auto& entry) { return entry.second.expiresAt <= t; });
    return insertSessionLocked(t);
  }
  kept.push_back(t);
  failures_[std::string(client)] = std::move(kept);
  return failConfig("loginFailed", "凭据错误或初始化凭据已过期。", 401);
}

SessionToken Admin::insertSessionLocked(double t) {
  SessionToken token{tokenURLSafe(kTokenBytes), tokenURLSafe(kTokenBytes)};
  sessions_[token.id] = Session{token.csrf, t + kSessionSeconds};
  return token;
}

SessionToken Admin::createSession() {
  std::lock_guard lock(mu_);
  return insertSessionLocked(now_());
}

Result<SessionInfo> Admin::session(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second.expiresAt >= now_()) return SessionInfo{it->second.csrf, it->second.expiresAt};
  if (it != sessions_.end()) sessions_.erase(it);
  return failConfig("authenticationRequired", "请先登录管理页面。", 401);
}

void Admin::logout(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

Result<void> Admin::setPassword(const json::Value& password) {
  const std::string* text = password.string();
  const std::size_t length = text == nullptr ? 0 : utf8::codePointCount(*text);
  if (length < kMinPasswordCodePoints || length > kMaxPasswordCodePoints) {
    return failConfig("weakPassword", "管理员密码须为 16–256 个字符。", 400);
  }
  auto salt = randomBytes(kSaltBytes);
  auto digest = adminDigest(*text, salt);
  if (!digest) return fail(digest.error());
  json::Object record{{"hash", *digest}, {"salt", hexEncode(salt.data(), salt.size())}};
  if (auto written = atomicWrite(file("admin.json"), record); !written) return written;

  std::error_code ignored;
  fs::remove(file("bootstrap.json"), ignored);
  fs::remove(file("bootstrap-token"), ignored);
  std::lock_guard lock(mu_);
  sessions_.clear();
  return {};
}

}  // namespace tavrin
