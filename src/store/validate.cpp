#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "store/revisions.hpp"
#include "store/validation.hpp"

namespace tavrin {
namespace {

template <class Document>
Result<Revisions::RoleDocument> withLog(Result<Document> read, const std::string& level) {
  if (!read) return fail(read.error());
  read->logLevel = level;
  return Revisions::RoleDocument(std::move(*read));
}

}  // namespace

Result<Revisions::RoleDocument> Revisions::read(const json::Value& document, const json::Object& secrets) const {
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
  auto management = validateManagement(document.find("management"));
  if (!management) return fail(management.error());
  if (dir_.role == Role::relay) return withLog(readRelay(tls_, document, secrets, *management), *level->string());
  return withLog(readHome(tls_, document, secrets, *management), *level->string());
}

Result<json::Object> Revisions::validate(const json::Value& document, const json::Object& secrets) const {
  if (auto read = this->read(document, secrets); !read) return fail(read.error());
  return *document.object();
}

}  // namespace tavrin
