/*
 * Builds the bundle for a new deployment and prints what the operator needs to use it. The command
 * parses its flags and calls pair(), which makes the folder, reads the operator's PEM files, makes
 * the credentials and writes the relay store, the connector store and app.json in that order. The
 * link is then derived from the relay store as saved on disk. The two UUIDs, the token and the
 * forwarding server's certificate are each made once and written to both places that must agree,
 * so replacing one on a single side breaks the match.
 */
#include "cli/pair/pair.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "cli/flags.hpp"
#include "cli/pair/proxy_certificate_warnings.hpp"
#include "core/doc_path.hpp"
#include "core/durable.hpp"
#include "core/host_port.hpp"
#include "core/platform/platform.hpp"
#include "core/read_file.hpp"
#include "core/tokens.hpp"
#include "engine_plan/open_store.hpp"
#include "share/qr_code.hpp"
#include "share/relay_share.hpp"

namespace tavrin::cli {
namespace {

// The forwarding server's name: the blank connector document already expects it.
constexpr const char* frpsName = "tavrin-frps";

// A unique_ptr with the OpenSSL free function fixed in its type: integral_constant converts to the
// function pointer when the deleter is called, so no deleter has to be passed or stored.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

// Reports the oldest entry of the thread's OpenSSL error queue, then empties the queue so that
// leftovers are not blamed on a later step. With an empty queue the text stays "unknown error".
Error openSSLError(const std::string& step) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::plain(step + ": " + text);
}

// The text is copied out because `data` points into the memory BIO, which is freed on return.
// `write` must return 1 for success, as the PEM_write_bio functions do.
Result<std::string> pemOf(const std::function<int(BIO*)>& write, const char* what) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(openSSLError(what));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The certificate stands as both issuer and subject, which fits a self-signed one only. The
// context also lets the value "hash" be computed from the certificate's public key, so that key
// must be set beforehand. X509_add_ext stores a copy, so the extension made here is still freed
// here; -1 appends it.
Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return fail(openSSLError("certificate extension"));
  return {};
}

// One calendar year from now (29 February moves on to 1 March).
std::time_t aYearFromNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Only the date part moves and the time of day is added back: 2024-02-29 10:00 becomes the
  // non-existent 2025-02-29, which sys_days resolves to 2025-03-01, again at 10:00.
  sys_days today = floor<days>(now);
  year_month_day date{today};
  date += years{1};
  // A day past the month's end (29 February) counts on into the next month.
  return system_clock::to_time_t(sys_days{date} + (now - today));
}

// The operator's own files: a link to them (as certificate tools make) is followed.
Result<std::string> readInput(const std::string& path) {
  auto bytes = readFileBytes(path, Links::follow);
  if (!bytes) return fail(bytes.error().wrap("read " + path));
  return bytes;
}

// The first failure ends the loop and leaves the earlier files in place. The folder is made even
// for an empty list.
Result<void> writeFiles(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  if (auto made = makeDirs(dir); !made) return made;
  for (const auto& [name, bytes] : files) {
    if (auto written = writeSynced(dir + "/" + name, bytes); !written) return written;
  }
  return {};
}

// Fills the deployment's own values into the store's blank document. The tls/ paths are relative
// and must match the file names pair() writes into the relay store's tls folder. The UUIDs and the
// token are not put in here; pair() hands them to save() separately as secrets.
json::Value relayDocument(const Store& store, const PairOptions& options) {
  json::Value document(store.revisions().blank());
  *at(&document, {"singBox", "inbound", "listen_port"}) = options.Port;
  *at(&document, {"singBox", "inbound", "tls", "server_name"}) = options.TLSName;
  *at(&document, {"singBox", "inbound", "tls", "certificate_path"}) = "tls/proxy.crt";
  *at(&document, {"singBox", "inbound", "tls", "key_path"}) = "tls/proxy.key";
  *at(&document, {"frps", "transport", "tls", "certFile"}) = "tls/frps.crt";
  *at(&document, {"frps", "transport", "tls", "keyFile"}) = "tls/frps.key";
  (*document.object())["publicHost"] = options.Host;
  return document;
}

// Both the connector and the app document take their services from here, so an empty list gives
// the two the same example service.
std::vector<HomeService> servicesOf(const PairOptions& options) {
  return options.Services.empty() ? HomeServices().settle() : options.Services;
}

// The connector's half of the match: host, port and TLS name are the ones the app document gets
// too. proxyCA is the certificate text itself, not a path, and is empty when no private CA was
// named, while trustedCaFile is a path to the forwarding server's certificate.
json::Value connectorDocument(const Store& store, const PairOptions& options, const std::string& proxyCA) {
  json::Value document(store.revisions().blank());
  *at(&document, {"singBox", "outbound", "server"}) = options.Host;
  *at(&document, {"singBox", "outbound", "server_port"}) = options.Port;
  *at(&document, {"singBox", "outbound", "tls", "server_name"}) = options.TLSName;
  *at(&document, {"singBox", "outbound", "tls", "certificate"}) = proxyCA;
  *at(&document, {"frpc", "transport", "tls", "trustedCaFile"}) = "tls/frps-ca.crt";
  *at(&document, {"frpc", "proxies"}) = connectorProxies(servicesOf(options));
  return document;
}

// Without a private CA the "certificate" key is left out altogether, unlike in the connector
// document, where it is written as an empty string.
json::Value appDocument(const PairOptions& options, const std::string& appUUID, const std::optional<std::string>& proxyCA) {
  json::Object tls{{"enabled", true}, {"server_name", options.TLSName}};
  if (proxyCA) tls["certificate"] = *proxyCA;
  return json::Object{
      {"outbound", json::Object{{"type", "vless"},
                                {"tag", "relay"},
                                {"server", options.Host},
                                {"server_port", options.Port},
                                {"uuid", appUUID},
                                {"tls", std::move(tls)}}},
      {"proxies", appProxies(servicesOf(options))},
  };
}

}  // namespace

std::string newUUID() {
  std::vector<std::uint8_t> bytes = randomBytes(16);
  // The masks keep the random low bits and force the high ones: 0xab in byte 6 becomes 0x4b, and
  // 0xff in byte 8 becomes 0xbf. The third group therefore starts with 4 and the fourth with 8, 9,
  // a or b, leaving 122 random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = hexEncode(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// One certificate serves as the server's own and as the CA file the connector trusts, hence
// CA:TRUE and keyCertSign beside serverAuth. The order counts: names and public key come before
// the extensions that read them, and the signature comes last because it covers all the rest.
Result<FRPSIdentity> selfSignedFRPS() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(3072));
  if (!key) return fail(openSSLError("generate RSA key"));
  Owned<X509, X509_free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(openSSLError("new certificate"));

  // The issuer name is the same in each bundle, so the random 128-bit serial is what tells two
  // such certificates apart.
  std::vector<std::uint8_t> serialBytes = randomBytes(16);
  Owned<BIGNUM, BN_free> serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail(openSSLError("certificate serial"));
  }
  // An hour of slack for clocks that run a little behind.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), aYearFromNow()) == nullptr) {
    return fail(openSSLError("certificate validity"));
  }
  // The name still belongs to the certificate and is edited in place, so it is not freed here.
  // Setting the same name as issuer is what makes the certificate self-issued.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(frpsName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(openSSLError("certificate names"));
  }
  // TLS clients match the server name against the alternative name rather than the CN, so it is
  // given in both. The string is a named local because the list below keeps only its c_str().
  const std::string dnsName = std::string("DNS:") + frpsName;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, dnsName.c_str()},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = addExtension(cert.get(), nid, value); !added) return fail(added.error());
  }
  // X509_sign returns the signature's size, not 1, so success is any positive number.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(openSSLError("sign certificate"));

  auto certificatePEM = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }, "certificate PEM");
  if (!certificatePEM) return fail(certificatePEM.error());
  // No cipher or passphrase is passed, so the key is written unencrypted and loads without a
  // prompt.
  auto keyPEM = pemOf(
      [&](BIO* bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      "private key PEM");
  if (!keyPEM) return fail(keyPEM.error());
  return FRPSIdentity{std::move(*certificatePEM), std::move(*keyPEM)};
}

Result<std::string> pair(const PairOptions& options) {
  // A fresh folder only: a bundle must never mix with (or overwrite) an earlier one.
  if (auto made = platform::makeDir(options.Output); !made) return fail(made.error().wrap("create " + options.Output));
  // Resolved, not cleaned by text: "link/../x" names the folder just made, wherever the link leads.
  std::error_code ec;
  // canonical() fails on a path that does not exist, so this has to come after the folder is made.
  std::string output = std::filesystem::canonical(options.Output, ec).string();
  if (ec) return fail(Error::system(ec).wrap("absolute path of " + options.Output));

  // The inputs are read and the credentials made before either store is created, so an unreadable
  // PEM file leaves nothing behind but the empty output folder.
  auto certificate = readInput(options.Certificate);
  if (!certificate) return fail(certificate.error());
  auto key = readInput(options.Key);
  if (!key) return fail(key.error());
  auto frps = selfSignedFRPS();
  if (!frps) return fail(frps.error());
  // Unset means that no private CA was named; the two client documents express that differently,
  // so the distinction is kept until they are built.
  std::optional<std::string> proxyCA;
  if (!options.ProxyCA.empty()) {
    auto ca = readInput(options.ProxyCA);
    if (!ca) return fail(ca.error());
    proxyCA = std::move(*ca);
  }
  // The app and the connector get separate identities, so that the relay can tell them apart and
  // hold the app user to its own routes.
  const std::string appUUID = newUUID();
  const std::string homeUUID = newUUID();
  const std::string token = tokenURLSafe(48);

  auto relay = NewStore(output + "/relay", "relay");
  if (!relay) return fail(relay.error());
  // The files go in before the document that names them, so a saved revision does not point at
  // certificates still to be written.
  if (auto written = writeFiles((*relay)->dir().file("tls"), {{"proxy.crt", *certificate},
                                                              {"proxy.key", *key},
                                                              {"frps.crt", frps->certificatePEM},
                                                              {"frps.key", frps->privateKeyPEM}});
      !written) {
    return fail(written.error());
  }
  json::Object relaySecrets{{"uuid:home", homeUUID}, {"uuid:app", appUUID}, {"token", token}};
  if (auto saved = (*relay)->revisions().save(relayDocument(**relay, options), 0, json::Value(std::move(relaySecrets)));
      !saved) {
    return fail(saved.error());
  }

  auto connector = NewStore(output + "/connector", "connector");
  if (!connector) return fail(connector.error());
  // Only the certificate crosses to the connector's side; the private key stays in the relay's
  // folder.
  if (auto written = writeFiles((*connector)->dir().file("tls"), {{"frps-ca.crt", frps->certificatePEM}}); !written) {
    return fail(written.error());
  }
  // The relay knows this UUID as "uuid:home", the connector simply as "uuid". Value and token must
  // equal those saved for the relay, or the two sides will not accept each other.
  json::Object connectorSecrets{{"uuid", homeUUID}, {"token", token}};
  auto connectorDraft = connectorDocument(**connector, options, proxyCA.value_or(""));
  if (auto saved = (*connector)->revisions().save(connectorDraft, 0, json::Value(std::move(connectorSecrets)));
      !saved) {
    return fail(saved.error());
  }

  // Written last, so in a fresh folder app.json shows that both stores were saved before it.
  if (auto written = atomicWrite(output + "/app.json", appDocument(options, appUUID, proxyCA)); !written) {
    return fail(written.error());
  }
  return output;
}

// Works from the saved store alone, with nothing carried over from pair(), so the link reflects
// what the relay folder really holds.
Result<std::string> appShareLink(const std::string& relayDir) {
  auto relay = openStore(relayDir);
  if (!relay) return fail(relay.error());
  auto link = relayShareLink(**relay, "app");
  if (!link) return fail(link.error());
  return shareLinkText(*link);
}

// The bundle is complete once pair() succeeds. A later failure, in the link or the code, still
// ends the command with an error but leaves the bundle in place.
Result<void> pairCommand(const Program& program, const std::vector<std::string>& args) {
  FlagSet flags(std::string(program.name) + " pair");
  std::string* host = flags.String("host", "", "public Relay host (required)");
  std::string* tlsName = flags.String("tls-name", "", "proxy TLS server name (required)");
  std::string* certificate = flags.String("certificate", "", "proxy TLS certificate chain PEM (required)");
  std::string* key = flags.String("key", "", "proxy TLS private key PEM (required)");
  std::string* proxyCA = flags.String("proxy-ca", "", "optional private CA for proxy TLS");
  std::string* output = flags.String("output", "secrets", "output directory; must not exist");
  std::int64_t* port = flags.Int("port", 443, "public proxy port");
  // Must outlive the parse, since the check below holds it by reference. The list of raw texts
  // that Strings() returns is not needed: add() has already kept each value in parsed form.
  HomeServices services;
  flags.Strings("service",
                "a home service as `NAME=HOST:PORT[:REMOTEPORT]`, repeatable; the remote port is chosen when not "
                "given (default: the example jellyfin=192.168.50.10:8096:18096)",
                [&services](const std::string& value) { return services.add(value); });
  parseOrExit(flags, args);
  // These flags default to empty text, so one given explicitly as empty counts as missing too.
  if (host->empty() || tlsName->empty() || certificate->empty() || key->empty()) {
    flags.printUsage(std::cerr);
    return failPlain("--host, --tls-name, --certificate and --key are required");
  }
  // The values are matched to the fields by position, and most are strings, so a swapped pair
  // would still compile. Settling the services here means the addresses printed below are the very
  // ones written into the documents.
  PairOptions options{*host, *tlsName, *certificate, *key, *proxyCA, *output, *port, services.settle()};
  auto created = pair(options);
  if (!created) return fail(created.error());
  std::cout << "Created relay/, connector/ and app.json in " << *created << "\n" << std::flush;
  // With a private CA named, a chain that no public authority vouches for is expected, so the
  // missing hint silences that warning.
  const std::optional<std::string> untrustedHint =
      proxyCA->empty() ? std::optional<std::string>(", and no --proxy-ca was given: the connector will refuse it")
                       : std::nullopt;
  // Checks the copy inside the bundle. Warnings go to stderr and do not fail the command; the
  // flush before them keeps them after the "Created" line on a terminal.
  printWarnings(proxyCertificateWarnings(readFileBytes(*created + "/relay/tls/proxy.crt").value_or(""), *tlsName, untrustedHint));
  std::cout << "With the link below imported, the app reaches each home service at this address:\n";
  for (const HomeService& service : options.Services) {
    std::cout << "  " << service.name << ": " << appAddress(service) << " (at home " << joinHostPort(service.host, service.port)
              << ")\n";
  }
  auto link = appShareLink(*created + "/relay");
  if (!link) return fail(link.error().wrap("share link of the app user"));
  // Encoded before the link is printed, so a failure here shows neither of them.
  auto code = QrCode::encode(*link);
  if (!code) return fail(code.error());
  std::cout << "Share link of the app user (the phone app imports it, or scans the code below):\n"
            << *link << "\n"
            << qrTerminal(*code) << std::flush;
  return {};
}

}  // namespace tavrin::cli
