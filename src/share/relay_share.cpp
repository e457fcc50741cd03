/*
 * Builds the share link of one relay user from the stored document and the proxy's certificate
 * file. The certificates are checked with OpenSSL against the given roots or the system's, and a
 * chain they do not accept adds a fingerprint to the link. privateAnchorPin and chainFacts read
 * and verify a chain through the same two helpers, and both refuse an empty one first, because
 * verifies() takes the first certificate without looking.
 */
#include "share/relay_share.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>
#include <variant>
#include <vector>

#include "core/checks.hpp"
#include "core/ip.hpp"
#include "core/read_file.hpp"
#include "core/role.hpp"
#include "core/tokens.hpp"

namespace tavrin {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns the certificates in file order and passes over other PEM blocks. Reading stops at the
// end or at the first certificate that cannot be parsed, keeping those before it.
std::vector<X509Ptr> readChain(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::vector<X509Ptr> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) chain.emplace_back(cert, &X509_free);
  ERR_clear_error();  // the end of the text reads as an error
  return chain;
}

// `chain` must not be empty: its first entry is the server's own certificate. An empty
// `serverName` checks trust without a name.
bool verifies(const std::vector<X509Ptr>& chain, std::string_view serverName, const TrustRoots& roots) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return false;
  if (roots.pem) {
    // The store takes its own reference to each root, so the list may go when the loop ends. Given
    // roots replace the system's and are not added to them.
    for (const X509Ptr& root : readChain(*roots.pem)) X509_STORE_add_cert(store.get(), root.get());
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return false;
  }
  auto freeStack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };  // the certificates stay the chain's
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
  // The rest of the chain only helps to build a path: being in the file does not make a
  // certificate a trusted root.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  // Declared after the store and the stack so that it is freed before them; it keeps pointers to
  // both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), chain[0].get(), untrusted.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name(serverName);
  if (name.empty()) {
    // Trust alone: no name is checked.
  } else if (parseIP(name)) {
    // An address is matched against the certificate's IP entries, a host name against its DNS
    // names, so the two need different calls.
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  bool ok = X509_verify_cert(context.get()) == 1;
  // A failed check may leave entries in the thread's error queue, which later OpenSSL calls could
  // take for their own.
  ERR_clear_error();
  return ok;
}

// The stored identity may be spelt any way the engine reads; apps want the usual form.
std::string canonicalUUID(std::string_view stored) {
  // The result is used unchecked, so `stored` must be a UUID that uuidBytes accepts. Its 16 bytes
  // give 32 hex digits, cut at 8, 12, 16 and 20 into the 8-4-4-4-12 form.
  auto bytes = uuidBytes(stored);
  std::string hex = hexEncode(bytes->data(), bytes->size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// SHA-256 over the certificate's DER form: 32 bytes, written as 64 uppercase hex digits without
// separators.
std::string fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  std::string hex = hexEncode(digest, size);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

Result<std::optional<std::string>> privateAnchorPin(std::string_view chainPEM, std::string_view serverName,
                                                    const TrustRoots& roots) {
  std::vector<X509Ptr> chain = readChain(chainPEM);
  if (chain.empty()) return failPlain("share link: the proxy's certificate file holds no certificate");
  // An empty optional is a success: the roots accept the chain for this name and no pin is needed.
  if (verifies(chain, serverName, roots)) return std::optional<std::string>();
  // The last certificate in the file is pinned, so the file's order matters; with a single
  // self-signed certificate it is the server's own.
  return std::optional<std::string>(fingerprint(chain.back().get()));
}

Result<ChainFacts> chainFacts(std::string_view chainPEM, std::string_view serverName, const TrustRoots& roots) {
  std::vector<X509Ptr> chain = readChain(chainPEM);
  if (chain.empty()) return failPlain("the proxy's certificate file holds no certificate");
  const std::string name(serverName);
  // Compared with 1 because these calls return negative values on errors, which would otherwise
  // count as a match.
  const bool names = parseIP(name) ? X509_check_ip_asc(chain[0].get(), name.c_str(), 0) == 1
                                   : X509_check_host(chain[0].get(), name.data(), name.size(), 0, nullptr) == 1;
  // Verified without a name, so the two facts stay independent: a trusted chain for another host
  // gives false and true.
  return ChainFacts{names, verifies(chain, "", roots)};
}

Result<ShareLink> relayShareLink(const Store& store, std::string_view user) {
  if (store.dir().role != Role::relay) {
    return failConfig("shareUnavailable", "只有 Relay 的用户可以分享。", 409);
  }
  auto document = store.revisions().load();
  if (!document) return fail(document.error());
  auto secrets = store.secrets().values();
  if (!secrets) return fail(secrets.error());
  // Only a document that may run gives a link that works.
  auto read = store.revisions().read(json::Value(std::move(*document)), *secrets);
  if (!read) return fail(read.error());
  // `relay` refers into `read`, and `found` below into its users, so `read` must live until the
  // link is built.
  const RelayDocument& relay = std::get<RelayDocument>(*read);

  const RelayDocument::User* found = nullptr;
  for (const RelayDocument::User& entry : relay.inbound.users) {
    // The loop runs to the end, so of two entries with the same name the later one would be used.
    if (entry.name == user) found = &entry;
  }
  if (found == nullptr) return failConfig("unknownUser", "没有这个用户。", 404);

  const std::string& serverName = relay.inbound.serverName;
  auto chain = readFileBytes(relay.inbound.certificatePath);
  if (!chain) return fail(chain.error().wrap("share link"));
  // Checked against the name clients will be given as `serverName`, not against `publicHost`,
  // which may differ.
  auto pin = privateAnchorPin(*chain, serverName, TrustRoots{});
  if (!pin) return fail(pin.error());

  return ShareLink{
      .host = relay.publicHost.value_or(serverName),
      .port = relay.inbound.listen.port,
      .userId = canonicalUUID(found->uuid),
      .serverName = serverName,
      .name = std::string(user),
      .pin = std::move(*pin),
  };
}

}  // namespace tavrin
