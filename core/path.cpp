#include "core/path.hpp"

#include <filesystem>

namespace tavrin {

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return fail(Error::system(ec).wrap("absolute path of " + path));
  std::string clean = absolute.lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace tavrin
