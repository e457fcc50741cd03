#include "desktop/command_text.hpp"

namespace tavrin::desktop {

std::string windowsQuoted(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count literally unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they now stand before the closing quote
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = windowsQuoted(program);
#pragma GCC diagnostic push
// g++ 12 at -O2 sees an overlapping copy of ~2^63 bytes in "literal" + std::string&&, which
// cannot happen (GCC bug 105329); only the cross-build's optimised compile reports it.
#pragma GCC diagnostic ignored "-Wrestrict"
  for (const auto& arg : args) line += " " + windowsQuoted(arg);
#pragma GCC diagnostic pop
  return line;
}

std::string desktopEntryQuoted(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string startupQuoted(std::string_view arg) {
#ifdef _WIN32
  return windowsQuoted(arg);
#else
  return desktopEntryQuoted(arg);
#endif
}

}  // namespace tavrin::desktop
