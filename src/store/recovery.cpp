// Getting back to a usable document: recovery of a damaged document file from the backup (the
// damaged bytes are kept under a new name, never deleted), restoring the backup as a new revision,
// and the connector's switch to LAN access.
#include "store/recovery.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/checks.hpp"
#include "core/digest.hpp"
#include "core/durable.hpp"
#include "core/platform/platform.hpp"
#include "core/read_file.hpp"
#include "store/damaged_copy.hpp"
#include "store/file_status.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

// What recoveryInfo reports and recover checks, so that a change in between is noticed: SHA-256
// of a regular file's bytes, read through in pieces whatever the file's size; for anything else
// at the document's name, SHA-256 of a text naming what it is (a link with where it points).
Result<std::string> damageFingerprint(const std::string& path) {
  switch (platform::fileKindOf(path)) {
    case platform::FileKind::regular:
      return sha256FileHex(path);
    case platform::FileKind::link: {
      std::error_code ec;
      const fs::path target = fs::read_symlink(path, ec);
      return sha256Hex("link\n" + (ec ? std::string() : target.string()));
    }
    case platform::FileKind::directory:
      return sha256Hex("directory\n");
    case platform::FileKind::other:
      return sha256Hex("special file\n");
    case platform::FileKind::missing:
      break;
  }
  return fail(Error::system(ENOENT));
}

}  // namespace

Result<json::Object> Recovery::recoveryInfo() const {
  const std::string path = dir_.document();
  if (!canExamine(path)) return failConfig("noConfig", "没有待恢复文件。", 409);
  const std::string backupPath = dir_.backup();
  if (!canExamine(backupPath)) return failConfig("noBackup", "没有可用的配置备份。", 409);
  auto backup = readJSON(backupPath);
  if (!backup) return fail(backup.error());
  auto values = secrets_.values();
  if (!values) return fail(values.error());
  if (auto valid = revisions_.validate(*backup, *values); !valid) return fail(valid.error());
  auto fingerprint = damageFingerprint(path);
  if (!fingerprint) return fail(fingerprint.error());
  const json::Value* revision = backup->find("revision");
  return json::Object{{"fileHash", std::move(*fingerprint)}, {"backupRevision", revision ? *revision : json::Value()}};
}

Result<json::Object> Recovery::recover(const json::Value& fileHash) const {
  auto unlock = dir_.lock();
  if (!unlock) return fail(unlock.error());
  auto info = recoveryInfo();
  if (!info) return fail(info.error());
  const std::string* given = fileHash.string();
  if (given == nullptr || json::Value(*given) != info->at("fileHash")) {
    return failConfig("conflict", "待恢复文件已变化，请重新检查。", 409);
  }
  auto backup = readObj(dir_.backup());
  if (!backup) return fail(backup.error());
  std::int64_t floor = intValue(backup->count("revision") ? &backup->at("revision") : nullptr).value_or(0);

  // A damaged document that can still be read may name a revision above the backup's.
  const std::string path = dir_.document();
  std::optional<std::string> bytes;
  if (platform::fileKindOf(path) == platform::FileKind::regular) {
    auto read = readFileBytes(path);
    if (read) {
      bytes = std::move(*read);
    } else if (read.error().systemCode() != std::errc::file_too_large) {
      return fail(read.error());
    }
  }
  if (auto damaged = decodeJSON(bytes.value_or("")); damaged && damaged->object()) {
    auto revision = intValue(damaged->find("revision"));
    if (revision && *revision > floor) floor = *revision;
  }
  const std::string damagedCopy = dir_.file(damagedCopyName(roleName(dir_.role)));
  if (auto kept = keepAside(path, damagedCopy, bytes); !kept) return fail(kept.error());

  auto last = revisions_.revisionClock(floor);
  if (!last) return failConfig("invalidRevision", "修订元数据损坏。", 409);
  const std::int64_t next = std::max(floor, *last) + 1;
  (*backup)["revision"] = next;
  if (auto written = atomicWrite(dir_.file("revision.json"), json::Value(json::Object{{"lastIssuedRevision", next}}));
      !written) {
    return fail(written.error());
  }
  if (auto written = atomicWrite(path, json::Value(*backup)); !written) return fail(written.error());

  const std::string statusPath = dir_.file("status.json");
  if (canExamine(statusPath) && !runState_.state()) {
    // Kept aside as the document is; a link or folder there would otherwise be lost or, for a
    // folder, stand in the way of the new run state for ever.
    (void)keepAsideIfPresent(dir_, "status");
    json::Object recovered{{"appliedRevision", nullptr}, {"error", "stateRecovered"}};
    if (auto written = atomicWrite(statusPath, json::Value(std::move(recovered))); !written) {
      return fail(written.error());
    }
  }
  return backup;
}

Result<json::Object> Recovery::restore(const json::Value& expected) const {
  const std::string backupPath = dir_.backup();
  if (!canExamine(backupPath)) return failConfig("noBackup", "没有可恢复的配置。", 409);
  auto backup = readObj(backupPath);
  if (!backup) return fail(backup.error());
  (*backup)["revision"] = expected;
  return revisions_.save(json::Value(std::move(*backup)), expected, json::Value());
}

Result<json::Object> Recovery::enableLAN() const {
  if (dir_.role != Role::connector) return failConfig("homeOnly", "局域网直连选项仅用于 Connector。", 400);
  auto document = revisions_.load();
  if (!document) return fail(document.error());
  if (!canExamine(dir_.document())) return document;
  json::Value* management = nullptr;
  if (auto found = document->find("management"); found != document->end()) management = &found->second;
  if (management != nullptr && management->object()) (*management->object())["listen"] = "0.0.0.0";
  if (auto valid = revisions_.validateManagement(management); !valid) return fail(valid.error());
  const json::Value revision = document->count("revision") ? document->at("revision") : json::Value();
  return revisions_.save(json::Value(*document), revision, json::Value());
}

}  // namespace tavrin
