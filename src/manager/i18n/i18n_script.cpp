#include "manager/i18n/i18n_script.hpp"

#include "core/json.hpp"
#include "manager/i18n/embedded_catalogs.hpp"

namespace tavrin {
namespace {

// The JSON text without the white space between tokens; keys keep their order and numbers their
// text. The input has been checked to be valid JSON.
std::string compactJSON(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inString = false;
  bool escaped = false;
  for (char c : bytes) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

Result<std::string> compactCatalog(const std::string& locale) {
  const std::string path = "i18n/" + locale + "/ui.json";
  auto bytes = embeddedCatalog(path);
  if (!bytes) return failPlain(path + ": no such embedded catalog");
  if (auto decoded = decodeJSON(*bytes); !decoded) return fail(decoded.error().wrap(path));
  return compactJSON(*bytes);
}

}  // namespace

Result<std::string> buildI18nScript() {
  auto english = compactCatalog("en");
  if (!english) return english;
  auto chinese = compactCatalog("zh-CN");
  if (!chinese) return chinese;
  return "tvnI18n.register({\"en\":" + *english + ",\"zh-CN\":" + *chinese + "});\n";
}

}  // namespace tavrin
