// The English catalog of the server's messages. The server writes its messages in Chinese; for
// English readers each is looked up here: an exact entry, a pattern with placeholders such as
// "{field} 无效。", or, for texts joined with " · ", piece by piece.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

// A catalog key with placeholders: the fixed texts around them and their names, in order.
struct MessagePattern {
  std::vector<std::string> fixed;  // one more than names: before, between and after the placeholders
  std::vector<std::string> names;
  std::string templateText;

  // The texts the placeholders take when the whole text matches (each the shortest that fits,
  // at least one character, never across a line feed).
  std::optional<std::vector<std::string_view>> match(std::string_view text) const;
};

struct MessageCatalog {
  std::map<std::string, std::string, std::less<>> exact;
  std::vector<MessagePattern> patterns;

  // The English text, or the text itself when the catalog has nothing for it.
  std::string translate(std::string_view text) const;
};

// Builds the catalog from a JSON object of strings.
Result<MessageCatalog> parseMessageCatalog(std::string_view bytes);

// The catalog embedded under `path` ("i18n/en/server.json"); errors read "<path>: <reason>".
Result<MessageCatalog> loadMessageCatalog(std::string_view path);

}  // namespace tavrin
