// A draft becomes saveable here: its secret fields take the references of the update's new values,
// and the whole document is validated against the secrets it will then have.
#include "store/revisions.hpp"
#include "store/secrets.hpp"

namespace tavrin {

Result<Revisions::Prepared> Revisions::prepare(const json::Value& document, const json::Value& update) const {
  json::Value draft = clone(document);
  if (!draft.isObject() || !checkDocumentShape(&draft)) {
    return failConfig("invalidFields", "配置字段缺失或包含未知字段。", 400);
  }
  auto stored = secrets_.values();
  if (!stored) return fail(stored.error());
  static const json::Object noChange;
  const json::Object* changes = update.isNull() ? &noChange : update.object();
  if (changes == nullptr) return failConfig("invalidSecret", "机密更新格式无效。", 400);

  auto targets = secretTargets(dir_.role, draft);
  // The object's keys iterate in byte order, so the first unsupported key is always the same one.
  for (const auto& [key, value] : *changes) {
    auto target = targets.find(key);
    if (target == targets.end()) return failConfig("invalidSecret", "此端不支持机密字段 " + key + "。", 400);
    const char* field = key.starts_with("uuid") ? "uuid" : "token";
    if (value.isNull()) continue;
    if (const std::string* s = value.string(); s != nullptr && s->empty()) {
      // The old value stays in the secrets: a kept backup or applied revision may still name it.
      (*target->second)[field] = "";
      continue;
    }
    // Every new value gets a new reference, so a saved revision never changes what an older one names.
    std::string reference = newSecretReference();
    (*stored)[reference] = value;
    (*target->second)[field] = reference;
  }
  auto read = this->read(draft, *stored);
  if (!read) return fail(read.error());
  return Prepared{std::move(*draft.object()), std::move(*stored), std::move(*read)};
}

}  // namespace tavrin
