#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "store/revisions.hpp"
#include "store/validation.hpp"

namespace tavrin {

Result<json::Object> Revisions::validate(const json::Value& document, const json::Object& secrets) const {
  if (auto ok = checkDocumentShape(&document); !ok) return fail(ok.error());
  auto version = intValue(document.find("schemaVersion"));
  auto revision = intValue(document.find("revision"));
  if (version != 2 || !revision || *revision < 0) {
    return failConfig("unknownSchema", "不支持的 schemaVersion 或 revision。", 400);
  }
  const json::Value* log = document.find("log");
  if (auto ok = checkKeys(log, {"level"}, {"level"}); !ok) return fail(ok.error());
  const json::Value* level = log->find("level");
  if (!isText(level, "warn") && !isText(level, "error") && !isText(level, "info")) {
    return failConfig("invalidLog", "日志级别无效。", 400);
  }
  if (auto ok = validateManagement(document.find("management")); !ok) return fail(ok.error());
  auto roleRules =
      dir_.role == Role::relay ? validateRelay(tls_, document, secrets) : validateHome(tls_, document, secrets);
  if (!roleRules) return fail(roleRules.error());
  return *document.object();
}

}  // namespace tavrin
