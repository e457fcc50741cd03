// Errors are values. An Error is either a coded ConfigError meant for a person, or a plain failure
// text; wrapping adds a step prefix ("frps config: ...") and keeps whatever is inside reachable.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace tavrin {

struct ConfigError {
  std::string Code;
  std::string Message;
  int Status = 400;
};

class Error {
 public:
  static Error config(std::string code, std::string message, int status);
  static Error plain(std::string text);
  // A failure of the operating system; its text is the system's own message.
  static Error system(std::error_code code);
  static Error system(int errnoValue);

  // "prefix: inner text"; the ConfigError and system code inside stay findable.
  [[nodiscard]] Error wrap(std::string_view prefix) const;

  [[nodiscard]] const std::string& text() const { return text_; }
  // The ConfigError this error is or wraps, if any.
  [[nodiscard]] const ConfigError* configError() const { return config_ ? &*config_ : nullptr; }
  // The system error this error is or wraps (empty when there is none).
  [[nodiscard]] std::error_code systemCode() const { return system_; }

 private:
  std::string text_;
  std::optional<ConfigError> config_;
  std::error_code system_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for building failed results.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failConfig(std::string code, std::string message, int status) {
  return fail(Error::config(std::move(code), std::move(message), status));
}
inline std::unexpected<Error> failPlain(std::string text) { return fail(Error::plain(std::move(text))); }

}  // namespace tavrin
