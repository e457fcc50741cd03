#include "manager/i18n/message_catalog.hpp"

#include <utility>

#include "core/json.hpp"
#include "manager/i18n/embedded_catalogs.hpp"

namespace tavrin {
namespace {

constexpr std::string_view kSeparator = " · ";
// Deeper nesting than any real message has: such a text is returned as it is rather than
// letting a hostile one exhaust the stack.
constexpr int kMaxNesting = 16;

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits a key at its placeholders ("{" word characters "}"); a key without one gives no pattern.
std::optional<MessagePattern> patternOf(std::string_view key) {
  MessagePattern pattern;
  std::string fixed;
  std::size_t i = 0;
  while (i < key.size()) {
    if (key[i] == '{') {
      std::size_t end = i + 1;
      while (end < key.size() && isWordChar(key[end])) ++end;
      if (end > i + 1 && end < key.size() && key[end] == '}') {
        pattern.fixed.push_back(std::exchange(fixed, {}));
        pattern.names.emplace_back(key.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
    }
    fixed.push_back(key[i++]);
  }
  if (pattern.names.empty()) return std::nullopt;
  pattern.fixed.push_back(std::move(fixed));
  return pattern;
}

bool hasFixedText(const MessagePattern& pattern) {
  for (const std::string& piece : pattern.fixed) {
    if (!piece.empty()) return true;
  }
  return false;
}

// Tries the placeholder `index` starting at `pos`, shortest capture first.
bool matchFrom(const MessagePattern& p, std::string_view text, std::size_t index, std::size_t pos,
               std::vector<std::string_view>& captures) {
  const std::string& next = p.fixed[index + 1];
  if (index + 1 == p.names.size()) {
    // The last placeholder runs up to the fixed ending, which must close the text.
    if (text.size() < pos + 1 + next.size() || !text.ends_with(next)) return false;
    std::string_view capture = text.substr(pos, text.size() - next.size() - pos);
    if (capture.find('\n') != std::string_view::npos) return false;
    captures[index] = capture;
    return true;
  }
  for (std::size_t end = pos + 1; end <= text.size(); ++end) {
    if (text[end - 1] == '\n') return false;
    if (text.compare(end, next.size(), next) != 0) continue;
    captures[index] = text.substr(pos, end - pos);
    if (matchFrom(p, text, index + 1, end + next.size(), captures)) return true;
  }
  return false;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string translateNested(const MessageCatalog& catalog, std::string_view text, int depth) {
  if (auto it = catalog.exact.find(text); it != catalog.exact.end()) return it->second;
  if (depth >= kMaxNesting) return std::string(text);
  for (const MessagePattern& pattern : catalog.patterns) {
    auto captures = pattern.match(text);
    if (!captures) continue;
    std::string out = pattern.templateText;
    for (std::size_t i = 0; i < pattern.names.size(); ++i) {
      replaceAll(out, "{" + pattern.names[i] + "}", translateNested(catalog, (*captures)[i], depth + 1));
    }
    return out;
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(kSeparator); at != std::string_view::npos; at = text.find(kSeparator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + kSeparator.size();
  }
  if (pieces.empty()) return std::string(text);
  pieces.push_back(text.substr(start));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += translateNested(catalog, pieces[i], depth + 1);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string_view>> MessagePattern::match(std::string_view text) const {
  if (!text.starts_with(fixed.front())) return std::nullopt;
  std::vector<std::string_view> captures(names.size());
  if (!matchFrom(*this, text, 0, fixed.front().size(), captures)) return std::nullopt;
  return captures;
}

std::string MessageCatalog::translate(std::string_view text) const { return translateNested(*this, text, 0); }

Result<MessageCatalog> parseMessageCatalog(std::string_view bytes) {
  auto decoded = decodeJSON(bytes);
  if (!decoded) return fail(decoded.error());
  const json::Object* entries = decoded->object();
  if (entries == nullptr) return failPlain("the catalog is not a JSON object");
  MessageCatalog catalog;
  for (const auto& [key, value] : *entries) {
    if (!value.isString()) return failPlain("the entry \"" + key + "\" is not a string");
    auto pattern = patternOf(key);
    if (!pattern) {
      catalog.exact.emplace(key, *value.string());
      continue;
    }
    // A pattern of placeholders alone would match every text, itself included.
    if (!hasFixedText(*pattern)) return failPlain("the pattern \"" + key + "\" has no fixed text");
    pattern->templateText = *value.string();
    catalog.patterns.push_back(std::move(*pattern));
  }
  return catalog;
}

Result<MessageCatalog> loadMessageCatalog(std::string_view path) {
  auto bytes = embeddedCatalog(path);
  if (!bytes) return failPlain(std::string(path) + ": no such embedded catalog");
  auto catalog = parseMessageCatalog(*bytes);
  if (!catalog) return fail(catalog.error().wrap(path));
  return catalog;
}

}  // namespace tavrin
