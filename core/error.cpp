#include "core/error.hpp"

namespace tavrin {

Error Error::config(std::string code, std::string message, int status) {
  Error e;
  e.text_ = message;
  e.config_ = ConfigError{std::move(code), std::move(message), status};
  return e;
}

Error Error::plain(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::system(std::error_code code) {
  Error e;
  e.text_ = code.message();
  e.system_ = code;
  return e;
}

Error Error::system(int errnoValue) { return system(std::error_code(errnoValue, std::generic_category())); }

Error Error::wrap(std::string_view prefix) const {
  Error e = *this;
  e.text_ = std::string(prefix) + ": " + text_;
  return e;
}

}  // namespace tavrin
