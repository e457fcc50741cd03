// Imported certificates and keys live in the state directory's `tls` folder under the hash of their
// content. Document fields name them as "tls/<name>"; nothing a field holds can lead elsewhere.
#include "store/tls_assets.hpp"

#include <algorithm>
#include <filesystem>

#include "core/digest.hpp"
#include "core/durable.hpp"
#include "core/platform/platform.hpp"
#include "core/utf8.hpp"
#include "store/pem.hpp"

namespace tavrin {
namespace {

constexpr std::size_t maxTLSEntries = 128;
constexpr std::size_t maxTLSContent = 131072;

std::vector<std::string> pathParts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t slash = std::min(text.find('/', from), text.size());
    std::string_view part = text.substr(from, slash - from);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    from = slash + 1;
  }
  return parts;
}

// The name is a regular file (not a link) in a folder that is not a link, and it resolves to a
// file of that very folder.
bool regularFileDirectlyIn(const std::string& folder, const std::string& name) {
  // A NUL would make the system calls look at a shorter name than the one handed back.
  if (name.find('\0') != std::string::npos) return false;
  std::string file = folder + "/" + name;
  if (platform::fileKindOf(file) != platform::FileKind::regular) return false;
  if (platform::fileKindOf(folder) != platform::FileKind::directory) return false;
  auto real = platform::resolvePath(file);
  return real && std::filesystem::path(*real).parent_path() == folder;
}

// Entry names of a folder (without "." and ".."), or the error of opening it.
Result<std::vector<std::string>> listFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return fail(Error::system(ec).wrap("list " + folder));
  std::vector<std::string> names;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    names.push_back(entries->path().filename().string());
  }
  if (ec) return fail(Error::system(ec).wrap("list " + folder));
  return names;
}

}  // namespace

Result<std::string> TlsAssets::path(const json::Value* value) const {
  const std::string* given = value ? value->string() : nullptr;
  std::string textValue = given ? *given : "";
  auto parts = pathParts(textValue);
  if (!textValue.starts_with("tls/") || parts.size() != 2 || parts[0] != "tls") {
    return failConfig("invalidCertificate", "请选择已经导入的 TLS 文件。", 400);
  }
  std::string folder = dir_.file("tls");
  if (!regularFileDirectlyIn(folder, parts[1])) {
    return failConfig("invalidCertificate", "TLS 文件不存在或超出受控目录。", 400);
  }
  return folder + "/" + parts[1];
}

Result<std::string> TlsAssets::import(const json::Value* kind, const json::Value* content) const {
  const std::string* kindText = kind ? kind->string() : nullptr;
  const std::string* pem = content ? content->string() : nullptr;
  bool certificate = kindText != nullptr && *kindText == "certificate";
  bool privateKey = kindText != nullptr && *kindText == "privateKey";
  if ((!certificate && !privateKey) || pem == nullptr || pem->empty() || utf8::codePointCount(*pem) > maxTLSContent) {
    return failConfig("invalidTLS", "请选择 PEM 证书或未加密私钥，最多 128 KiB。", 400);
  }
  // Counted and written under the store's lock: imports running at once, in this process or
  // another, cannot all pass the quota on the same count.
  auto unlock = dir_.lock();
  if (!unlock) return fail(unlock.error());
  std::string folder = dir_.file("tls");
  // Files imported through a linked folder would land elsewhere, and no document could ever name
  // them (path refuses such a folder): refuse the import rather than report a useless success.
  if (platform::fileKindOf(folder) == platform::FileKind::link) {
    return failPlain("import TLS file: " + folder + " is a symbolic link");
  }
  // A missing folder holds no entries; it is created by the write, so a refused import leaves
  // nothing behind, not even an empty folder.
  auto entries = listFolder(folder);
  if (!entries && entries.error().systemCode() != std::errc::no_such_file_or_directory) return fail(entries.error());
  if (entries && entries->size() >= maxTLSEntries) {
    return failConfig("tlsQuota", "TLS 文件数量已达上限，请在本机整理旧资产。", 409);
  }
  if (!(certificate ? validCertificates(*pem) : validPrivateKey(*pem))) {
    return failConfig("invalidTLS", "TLS 文件格式无效，私钥须为未加密 PEM。", 400);
  }
  std::string name = sha256Hex(*pem) + (certificate ? ".crt" : ".key");
  // atomicBytes creates the folder (mode 0700) on the first import.
  if (auto written = atomicBytes(folder + "/" + name, *pem); !written) return fail(written.error());
  return "tls/" + name;
}

std::vector<std::string> TlsAssets::files() const {
  std::string folder = dir_.file("tls");
  auto entries = listFolder(folder);
  std::vector<std::string> files;
  if (!entries) return files;
  for (const std::string& name : *entries) {
    if (platform::fileKindOf(folder + "/" + name) == platform::FileKind::regular) files.push_back("tls/" + name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace tavrin
