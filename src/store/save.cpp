// Saving under optimistic concurrency: a writer names the revision it edited, the save is refused
// when the stored document has moved on, and every save issues a number never issued before.
#include <limits>

#include "core/checks.hpp"
#include "core/durable.hpp"
#include "core/lock.hpp"
#include "store/file_status.hpp"
#include "store/store.hpp"

namespace tavrin {
namespace {

std::optional<std::int64_t> intMember(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  return intValue(found == object.end() ? nullptr : &found->second);
}

}  // namespace

Result<ReleaseAction> Store::lock() const { return lockFile(File(".lock"), false); }

Result<std::int64_t> Store::revisionClock(std::int64_t floor) const {
  std::string file = File("revision.json");
  if (!canExamine(file)) return floor;
  auto meta = readObj(file);
  if (!meta) return fail(meta.error());
  if (auto last = intMember(*meta, "lastIssuedRevision"); last && *last >= 0) return *last;
  return failConfig("invalidRevision", "修订元数据损坏，已保留原文件。", 409);
}

std::optional<json::Object> Store::readOptional(std::string_view name) const {
  auto object = readObj(File(name));
  if (!object) return std::nullopt;
  return std::move(*object);
}

Result<json::Object> Store::saveLocked(const json::Value& document, const json::Value& expected,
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
  if (auto ok = atomicWrite(File("revision.json"), json::Object{{"lastIssuedRevision", issued}}); !ok) return fail(ok.error());
  auto oldSecrets = secrets();
  if (!oldSecrets) return fail(oldSecrets.error());
  if (auto ok = atomicWrite(File("secrets.json"), json::Value(prepared->secrets)); !ok) return fail(ok.error());

  Result<void> written;
  if (canExamine(path_)) written = atomicWrite(File(role_ + ".backup.json"), json::Value(*current));
  if (written) written = atomicWrite(path_, json::Value(draft));
  if (written) return std::move(draft);

  // The document on disk must never name a secret that secrets.json lacks: unless the new document
  // did land, the secrets go back to what the old document refers to.
  auto onDisk = readJSON(path_);
  if (!onDisk || !sameJSON(*onDisk, json::Value(draft))) {
    (void)atomicWrite(File("secrets.json"), json::Value(std::move(*oldSecrets)));
  }
  return fail(written.error());
}

Result<json::Object> Store::save(const json::Value& document, const json::Value& expected,
                                 const json::Value& update) const {
  auto unlock = lock();
  if (!unlock) return fail(unlock.error());
  return saveLocked(document, expected, update);
}

Result<json::Object> Store::Save(const json::Value& document, const json::Value& expected,
                                 const json::Value& update) const {
  return save(document, expected, update);
}

Result<std::unique_ptr<Store>> openStore(const std::string& dir) { return NewStore(dir, "relay"); }

}  // namespace tavrin
