#include "store/store.hpp"

#include "core/durable.hpp"
#include "core/durable_sweep.hpp"
#include "core/path.hpp"
#include "platform/platform.hpp"

namespace tavrin {
namespace {

// The role quoted as a string literal, with escapes for anything that is not printable.
std::string quotedLiteral(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Temporary files that writers killed mid-write left in the state directory and its TLS folder
// (not through a linked TLS folder, which the store never writes into).
void removeLeftovers(const Store& store) {
  sweepTemporaryFiles(store.dir());
  const std::string tls = store.File("tls");
  if (platform::fileKindOf(tls) == platform::FileKind::directory) sweepTemporaryFiles(tls);
}

}  // namespace

Store::Store(std::string dir, std::string role)
    : dir_(std::move(dir)), role_(std::move(role)), path_(dir_ + "/" + role_ + ".json") {}

Result<std::unique_ptr<Store>> NewStore(const std::string& dir, const std::string& role) {
  if (role != "relay" && role != "connector") return failPlain("unknown role " + quotedLiteral(role));
  auto absolute = absolutePath(dir);
  if (!absolute) return fail(absolute.error());
  const std::string& clean = *absolute;
  if (auto made = makeDirs(clean); !made) return fail(made.error());
  if (auto ok = platform::protectStateDir(clean); !ok) return fail(ok.error());
  auto store = std::make_unique<Store>(platform::resolvePath(clean).value_or(clean), role);
  removeLeftovers(*store);
  return store;
}

std::string Store::File(std::string_view name) const { return dir_ + "/" + std::string(name); }

json::Object Store::Blank() const { return blank(); }

Result<json::Object> Store::Secrets() const { return secrets(); }

}  // namespace tavrin
