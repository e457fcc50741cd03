// Localising arbitrary answer bytes: never a crash, bytes without Han come back untouched, and a
// rewritten answer is still one JSON value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "manager/i18n/localize.hpp"
#include "manager/i18n/message_catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrin::MessageCatalog catalog = *tavrin::loadMessageCatalog("i18n/en/server.json");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string out = tavrin::localizeJSON(catalog, bytes);
  if (!tavrin::containsHan(bytes) && out != bytes) std::abort();
  if (out != bytes && !tavrin::decodeJSON(out)) std::abort();
  (void)catalog.translate(bytes);
  (void)tavrin::prefersEnglish(bytes);
  return 0;
}
