#include "store/secrets.hpp"

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "core/durable.hpp"
#include "core/tokens.hpp"
#include "core/utf8.hpp"
#include "store/file_status.hpp"

namespace tavrin {
namespace {

constexpr std::string_view referencePrefix = "secret:";

// The stored value a reference names.
Result<const json::Value*> resolve(const json::Object& secrets, const json::Value* reference) {
  const std::string* ref = reference ? reference->string() : nullptr;
  auto found = ref && ref->starts_with(referencePrefix) ? secrets.find(*ref) : secrets.end();
  if (found == secrets.end()) return failConfig("missingSecret", "请设置必需的连接凭据。", 400);
  return &found->second;
}

}  // namespace

std::string newSecretReference() { return std::string(referencePrefix) + tokenHex(16); }

std::map<std::string, json::Object*> secretTargets(Role role, json::Value& document) {
  std::map<std::string, json::Object*> targets;
  auto add = [&targets](std::string key, json::Value* holder) {
    if (holder != nullptr && holder->isObject()) targets[std::move(key)] = holder->object();
  };
  if (role == Role::relay) {
    add("token", at(&document, {"frps", "auth"}));
    if (json::Value* users = at(&document, {"singBox", "inbound", "users"}); users && users->isArray()) {
      for (json::Value& user : *users->array()) {
        const std::string* name = user.isObject() ? textAt(&user, {"name"}) : nullptr;
        add("uuid:" + (name ? *name : std::string()), &user);
      }
    }
  } else {
    add("token", at(&document, {"frpc", "auth"}));
    add("uuid", at(&document, {"singBox", "outbound"}));
  }
  return targets;
}

Result<std::string> secretUUID(const json::Object& secrets, const json::Value* reference) {
  auto stored = resolve(secrets, reference);
  if (!stored) return fail(stored.error());
  if (!parseUUID(*stored)) return failConfig("invalidSecret", "UUID 格式无效。", 400);
  return *(*stored)->string();
}

Result<std::string> secretToken(const json::Object& secrets, const json::Value* reference) {
  auto stored = resolve(secrets, reference);
  if (!stored) return fail(stored.error());
  const std::string* token = (*stored)->string();
  std::size_t length = token ? utf8::codePointCount(*token) : 0;
  if (length < 32 || length > 4096) return failConfig("invalidSecret", "frp auth.token 须为 32–4096 字符。", 400);
  return *token;
}

void secretRefs(const json::Value& value, std::set<std::string>& refs) {
  if (const std::string* s = value.string(); s && s->starts_with(referencePrefix)) refs.insert(*s);
  if (const json::Array* list = value.array()) {
    for (const json::Value& entry : *list) secretRefs(entry, refs);
  }
  if (const json::Object* object = value.object()) {
    for (const auto& entry : *object) secretRefs(entry.second, refs);
  }
}

bool plainSecret(const json::Value& value) {
  if (const json::Array* list = value.array()) {
    for (const json::Value& entry : *list) {
      if (plainSecret(entry)) return true;
    }
  }
  if (const json::Object* object = value.object()) {
    for (const auto& [key, inner] : *object) {
      if (key == "uuid" || key == "token") {
        // Texts of one to six characters cannot begin with the seven-character prefix, so a
        // field is plain exactly when it is not text, or non-empty text without the prefix.
        const std::string* s = inner.string();
        if (s == nullptr || (!s->empty() && !s->starts_with(referencePrefix))) return true;
      }
      if (plainSecret(inner)) return true;
    }
  }
  return false;
}

Result<json::Object> Secrets::values() const {
  std::string path = dir_.file("secrets.json");
  if (!canExamine(path)) return json::Object{};
  return readObj(path);
}

void Secrets::collect() const {
  std::set<std::string> refs;
  for (const std::string& path :
       {dir_.document(), dir_.backup(), dir_.file("last-good.json"), dir_.file("previous-good.json")}) {
    if (!canExamine(path)) continue;
    auto document = readObj(path);
    if (!document) return;
    secretRefs(json::Value(std::move(*document)), refs);
  }
  auto stored = values();
  if (!stored) return;
  json::Object kept;
  for (auto& [ref, value] : *stored) {
    if (refs.contains(ref)) kept.emplace(ref, std::move(value));
  }
  // A failed sweep only keeps values a little longer; the next one tries again.
  (void)atomicWrite(dir_.file("secrets.json"), json::Value(std::move(kept)));
}

}  // namespace tavrin
