// Every answer of the manager is made here, so each one carries the same security headers; JSON
// answers are encoded compactly and, for English readers, localised through the catalog.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "manager/http/http_message.hpp"
#include "manager/i18n/message_catalog.hpp"

namespace tavrin {

// The language of one request's answers.
struct LocaleWriter {
  const MessageCatalog& catalog;
  bool english = false;
};

Response send(int status, std::string body, std::string_view contentType, const HeaderList& extra = {});
Response reply(const LocaleWriter& writer, int status, const json::Value& value, const HeaderList& extra = {});
// A ConfigError anywhere in the chain answers with its status, code and message; any other error
// with the generic 400, so the text of an unexpected failure never reaches the client.
Response replyError(const LocaleWriter& writer, const Error& error);
Response replyError(const LocaleWriter& writer, std::string code, std::string message, int status);

}  // namespace tavrin
