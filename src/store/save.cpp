// Saving under optimistic concurrency: a writer names the revision it edited, the save is refused
// when the stored document has moved on, and every save issues a number never issued before.
#include <limits>

#include "core/checks.hpp"
#include "core/durable.hpp"
#include "store/file_status.hpp"
#include "store/revisions.hpp"

namespace tavrin {
namespace {

std::optional<std::int64_t> intMember(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  return intValue(found == object.end() ? nullptr : &found->second);
}

}  // namespace

Result<std::int64_t> Revisions::revisionClock(std::int64_t floor) const {
  std::string file = dir_.file("revision.json");
  if (!canExamine(file)) return floor;
  auto meta = readObj(file);
  if (!meta) return fail(meta.error());
  if (auto last = intMember(*meta, "lastIssuedRevision"); last && *last >= 0) return *last;
  return failConfig("invalidRevision", "修订元数据损坏，已保留原文件。", 409);
}

Result<json::Object> Revisions::saveLocked(const json::Value& document, const json::Value& expected,
                                           const json::Value& update) const {
  auto current = load();
  if (!current) return fail(current.error());
  auto expectedRevision = intValue(&expected);
  if (!expectedRevision || intMember(*current, "revision") != expectedRevision) {
    return failConfig("conflict", "配置已修改，请重新加载后编辑。", 409);
  }
  if (!document.isObject()) return failConfig("invalidFields", "配置字段缺失或包含未知字段。", 400);
  if (intValue(document.find("revision")) != expectedRevision) {
    return failConfig("conflict", "草稿修订不匹配。", 409);
  }
  auto prepared = prepare(document, update);
  if (!prepared) return fail(prepared.error());
  auto last = revisionClock(*expectedRevision);
  if (!last) return fail(last.error());
  std::int64_t floor = std::max(*expectedRevision, *last);
  if (floor == std::numeric_limits<std::int64_t>::max()) return failPlain("no revision number is left to issue");
  const std::int64_t issued = floor + 1;
  json::Object& draft = prepared->draft;
  draft["revision"] = issued;

  // The number is recorded before anything refers to it, so it is never issued twice.
  if (auto ok = atomicWrite(dir_.file("revision.json"), json::Object{{"lastIssuedRevision", issued}}); !ok)
    return fail(ok.error());
  auto oldSecrets = secrets_.values();
  if (!oldSecrets) return fail(oldSecrets.error());
  if (auto ok = atomicWrite(dir_.file("secrets.json"), json::Value(prepared->secrets)); !ok) return fail(ok.error());

  const std::string path = dir_.document();
  Result<void> written;
  if (canExamine(path)) written = atomicWrite(dir_.backup(), json::Value(*current));
  if (written) written = atomicWrite(path, json::Value(draft));
  if (written) return std::move(draft);

  // The document on disk must never name a secret that secrets.json lacks: unless the new document
  // did land, the secrets go back to what the old document refers to.
  auto onDisk = readJSON(path);
  if (!onDisk || !sameJSON(*onDisk, json::Value(draft))) {
    (void)atomicWrite(dir_.file("secrets.json"), json::Value(std::move(*oldSecrets)));
  }
  return fail(written.error());
}

Result<json::Object> Revisions::save(const json::Value& document, const json::Value& expected,
                                     const json::Value& update) const {
  auto unlock = dir_.lock();
  if (!unlock) return fail(unlock.error());
  return saveLocked(document, expected, update);
}

}  // namespace tavrin
