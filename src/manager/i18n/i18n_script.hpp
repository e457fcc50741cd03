// The script "/i18n.js": both interface catalogs of the page, handed over as
// "tvnI18n.register({"en": ..., "zh-CN": ...});" and a line feed.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tavrin {

// Built once at start; an error names the catalog ("i18n/en/ui.json: ...").
Result<std::string> buildI18nScript();

}  // namespace tavrin
