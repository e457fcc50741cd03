#include "manager/i18n/localize.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace tavrin {
namespace {

// The code point ranges of the Han script (Unicode 15.1).
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 22> kHanRanges = {{
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
}};

bool isHan(std::uint32_t cp) {
  return std::ranges::any_of(kHanRanges, [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

bool isLocalizedKey(std::string_view key) { return key == "message" || key == "detail" || key == "error"; }

void localizeValue(const MessageCatalog& catalog, json::Value& value) {
  if (json::Array* items = value.array()) {
    for (json::Value& item : *items) localizeValue(catalog, item);
    return;
  }
  json::Object* members = value.object();
  if (members == nullptr) return;
  for (auto& [key, member] : *members) {
    const std::string* text = member.string();
    if (text != nullptr) {
      if (isLocalizedKey(key) && containsHan(*text)) member = json::Value(catalog.translate(*text));
      continue;
    }
    localizeValue(catalog, member);
  }
}

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool containsHan(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    if (d.length == 0) {
      ++i;
      continue;
    }
    if (isHan(d.codePoint)) return true;
    i += d.length;
  }
  return false;
}

bool prefersEnglish(std::string_view acceptLanguage) {
  while (!acceptLanguage.empty()) {
    std::size_t comma = acceptLanguage.find(',');
    std::string_view item = acceptLanguage.substr(0, comma);
    acceptLanguage = comma == std::string_view::npos ? std::string_view{} : acceptLanguage.substr(comma + 1);
    std::string tag(trimBlanks(item.substr(0, item.find(';'))));
    std::ranges::transform(tag, tag.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (tag.empty() || tag == "*") continue;
    return !tag.starts_with("zh");
  }
  return false;
}

std::string localizeJSON(const MessageCatalog& catalog, std::string_view bytes) {
  // Most answers carry no Chinese text at all and are passed through without decoding.
  if (!containsHan(bytes)) return std::string(bytes);
  auto value = decodeJSON(bytes);
  if (!value) return std::string(bytes);
  localizeValue(catalog, *value);
  // Answers are written with <, > and & escaped; the rewritten one keeps that form.
  auto encoded = encodeCompact(*value, true);
  return encoded ? *encoded : std::string(bytes);
}

}  // namespace tavrin
