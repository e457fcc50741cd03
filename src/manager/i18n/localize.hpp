// Server answers in the reader's language: the request's Accept-Language chooses, and answers for
// English readers have their human-readable texts rewritten through the message catalog.
#pragma once

#include <string>
#include <string_view>

#include "manager/i18n/message_catalog.hpp"

namespace tavrin {

// Whether any character of the Unicode Han script occurs in the UTF-8 text.
bool containsHan(std::string_view text);

// The first usable language tag of the header decides: English unless it begins with "zh".
// No header, or none but "*", keeps the Chinese source texts.
bool prefersEnglish(std::string_view acceptLanguage);

// Translates the Han-bearing strings under "message", "detail" and "error" at any depth of a JSON
// answer; bytes without Han, or that do not decode, come back untouched.
std::string localizeJSON(const MessageCatalog& catalog, std::string_view bytes);

}  // namespace tavrin
