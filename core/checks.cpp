#include "core/checks.hpp"

#include <algorithm>
#include <charconv>

#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "core/utf8.hpp"

namespace tavrin {

Error invalidField(std::string_view label) {
  return Error::config("invalidField", std::string(label) + " 无效。", 400);
}

Result<void> checkKeys(const json::Value* value, const std::vector<std::string_view>& allowed,
                       const std::vector<std::string_view>& required) {
  auto refuse = [] { return failConfig("invalidFields", "配置字段缺失或包含未知字段。", 400); };
  const json::Object* object = value ? value->object() : nullptr;
  if (object == nullptr) return refuse();
  for (const auto& entry : *object) {
    if (std::find(allowed.begin(), allowed.end(), entry.first) == allowed.end()) return refuse();
  }
  for (std::string_view key : required) {
    if (!object->contains(key)) return refuse();
  }
  return {};
}

const json::Array* listOf(const json::Value* value, std::size_t most) {
  const json::Array* list = value ? value->array() : nullptr;
  return list != nullptr && !list->empty() && list->size() <= most ? list : nullptr;
}

std::optional<std::int64_t> intValue(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::int64_t* i = value->integer()) return *i;
  const json::Number* n = value->number();
  if (n == nullptr) return std::nullopt;
  std::int64_t out = 0;
  const char* first = n->text.data();
  const char* last = first + n->text.size();
  auto [end, ec] = std::from_chars(first, last, out, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  return out;
}

Result<std::string> text(const json::Value* value, std::string_view label) {
  const std::string* s = value ? value->string() : nullptr;
  if (s == nullptr || utf8::isBlank(*s) || utf8::codePointCount(*s) > 256 ||
      std::any_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    return fail(invalidField(label));
  }
  return *s;
}

Result<std::uint16_t> port(const json::Value* value) {
  auto n = intValue(value);
  auto number = n ? portNumber(*n) : std::nullopt;
  if (!number || *number == 0) return failConfig("invalidPort", "端口须为 1–65535。", 400);
  return *number;
}

Result<std::string> host(const json::Value* value) {
  auto s = text(value, "主机");
  if (!s) return s;
  if (parseIP(*s)) return s;
  bool nameChars = std::all_of(s->begin(), s->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (s->size() > 253 || !nameChars) {
    return failConfig("invalidHost", "请输入 IP 或主机名，不包含 URL、路径或凭据。", 400);
  }
  return s;
}

Result<std::string> identifier(const json::Value* value) {
  auto s = text(value, "ID");
  if (!s) return s;
  bool ok = std::all_of(s->begin(), s->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return failConfig("invalidId", "ID 仅支持字母、数字、短横线、下划线。", 400);
  return s;
}

bool isLANAddress(std::string_view address) {
  static const std::vector<IPPrefix> localNetworks = [] {
    std::vector<IPPrefix> table;
    for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10"}) {
      table.push_back(*parsePrefix(p));
    }
    return table;
  }();
  auto parsed = parseIP(address);
  if (!parsed) return false;
  IPAddress a = parsed->unmapped();
  a.zone.clear();
  if (a.isLoopback()) return true;
  return std::any_of(localNetworks.begin(), localNetworks.end(), [&](const IPPrefix& p) { return p.contains(a); });
}

namespace {

// Every non-overlapping occurrence of `word`, left to right, in one pass.
std::string removeAll(const std::string& s, std::string_view word) {
  std::string out;
  std::size_t from = 0;
  for (auto at = s.find(word); at != std::string::npos; at = s.find(word, from)) {
    out.append(s, from, at - from);
    from = at + word.size();
  }
  out.append(s, from);
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> uuidBytes(std::string_view text) {
  std::string s = removeAll(removeAll(std::string(text), "urn:"), "uuid:");
  auto brace = [](char c) { return c == '{' || c == '}'; };
  while (!s.empty() && brace(s.front())) s.erase(s.begin());
  while (!s.empty() && brace(s.back())) s.pop_back();
  std::erase(s, '-');
  if (s.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = nibble(s[2 * i]);
    int lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool parseUUID(const json::Value* value) {
  const std::string* s = value ? value->string() : nullptr;
  return s != nullptr && uuidBytes(*s).has_value();
}

}  // namespace tavrin
