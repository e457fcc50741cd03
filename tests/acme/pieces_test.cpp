// The ACME pieces that need no server: the account key's JWK and thumbprint, the signed request,
// the certificate request, the TLS-ALPN-01 certificate and the responder's choice of context,
// the HTTP-01 table and the URLs the client accepts.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acme/certificate_facts.hpp"
#include "acme/csr.hpp"
#include "acme/http_tokens.hpp"
#include "acme/https.hpp"
#include "acme/jws.hpp"
#include "acme/key.hpp"
#include "acme/tls_alpn.hpp"
#include "base64url.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"

namespace tavrin::acme {
namespace {

// Text that is not a JSON object records a failure and yields an empty object, so the caller's
// member lookups go on and report "<absent>" instead of reading a missing value.
json::Object decodeObject(std::string_view text) {
  auto value = decodeJSON(text);
  EXPECT_TRUE(value && value->isObject()) << text;
  return value && value->isObject() ? *value->object() : json::Object{};
}

// A missing key and a value that is not a string both come back as "<absent>", so a plain
// comparison in a test also checks presence and type.
std::string member(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->second.isString() ? *found->second.string() : "<absent>";
}

// Whether r || s is the key's ES256 signature of `input`.
bool verifiesES256(const EcKey& key, std::string_view input, std::string_view raw) {
  // The raw form is two 32-byte big-endian numbers, r then s. The length is settled first because
  // the conversions below read bytes 0 to 31 and 32 to 63 whatever the view holds.
  if (raw.size() != 64) return false;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // The signature object takes ownership of both numbers, so freeing it releases them too.
  ECDSA_SIG_set0(signature, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, not as r || s, hence the re-encoding. A null
  // output pointer makes the call allocate the buffer, which OPENSSL_free releases below.
  int derLength = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A mismatch returns 0 and an error may be negative. Comparing with 1 counts both as not
  // verified.
  bool ok = EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derLength),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Reads the names through readCertificateFacts, which takes PEM text, so the certificate is first
// written to a memory BIO. An unreadable certificate records a failure and gives an empty list.
std::vector<std::string> dnsNamesOf(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), certificate);
  char* text = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero. The length must go
  // with it, and the BIO must outlive each use of the text.
  long length = BIO_get_mem_data(bio.get(), &text);
  auto facts = readCertificateFacts(std::string_view(text, static_cast<std::size_t>(length)));
  EXPECT_TRUE(facts.has_value());
  return facts ? facts->names : std::vector<std::string>{};
}

TEST(AcmeKey, ThumbprintMatchesTheRfc7638Example) {
  // RFC 7638 hashes the members in lexicographic order, e, kty, n, while they are written here as
  // kty, e, n. The expected value therefore also depends on the order being put right.
  json::Object rsa{
      {"kty", "RSA"},
      {"e", "AQAB"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3"
       "oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgd"
       "AZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
       "kEgU8awapJzKnqDKgw"}};
  EXPECT_EQ(jwkThumbprint(rsa), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(AcmeKey, JwkHoldsTheCurveAndBothCoordinatesAndSurvivesPem) {
  EcKey key = EcKey::generate();
  json::Object jwk = key.jwk();
  ASSERT_EQ(jwk.size(), 4u);  // the thumbprint hashes the required members alone
  EXPECT_EQ(member(jwk, "kty"), "EC");
  EXPECT_EQ(member(jwk, "crv"), "P-256");
  // Coordinates have a fixed width of 32 bytes, leading zeros included. About one random
  // coordinate in 256 starts with a zero byte, so an encoder that dropped it would fail here just
  // now and then.
  for (const char* coordinate : {"x", "y"}) EXPECT_EQ(base64URLDecode(member(jwk, coordinate)).size(), 32u);
  // The thumbprint is taken over JSON without whitespace, so a space in the text would change the
  // hash.
  EXPECT_EQ(jsonText(jwk).find(' '), std::string::npos);

  auto back = EcKey::fromPem(key.privatePem());
  ASSERT_TRUE(back.has_value());
  // The thumbprint covers the curve and both coordinates, so equal thumbprints show that the
  // public key came through the PEM round trip unchanged.
  EXPECT_EQ(back->thumbprint(), key.thumbprint());
  EXPECT_EQ(keyAuthorization("tok-en_1", key), "tok-en_1." + key.thumbprint());
}

TEST(AcmeKey, RefusesWhatIsNotAP256PrivateKey) {
  // A P-384 key is a well-formed EC private key in valid PEM, so its refusal has to come from a
  // check of the curve and not from a parsing error.
  EVP_PKEY* other = EVP_EC_gen("P-384");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), other, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(other);
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  struct Case {
    const char* what;
    std::string pem;
  } cases[] = {{"P-384", std::string(text, static_cast<std::size_t>(length))}, {"no PEM", "hello"}, {"empty", ""}};
  for (const auto& c : cases) EXPECT_FALSE(EcKey::fromPem(c.pem).has_value()) << c.what;
}

TEST(AcmeJws, SignedRequestsCarryTheirHeaderPayloadAndAValidRawSignature) {
  EcKey key = EcKey::generate();
  // The three rows cover the payload forms: an object with members, an empty object and no
  // payload. The two bytes {} (7b 7d) encode to "e30" without padding, whereas an absent payload
  // gives an empty string, so the two must stay distinct.
  struct Case {
    const char* what;
    JwsHeader header;
    std::optional<json::Value> payload;
    std::string payloadPart;
  } cases[] = {
      {"newAccount by jwk",
       {"nonce-1", "https://acme.test/new-account", ""},
       json::Value(json::Object{{"termsOfServiceAgreed", true}}),
       "eyJ0ZXJtc09mU2VydmljZUFncmVlZCI6dHJ1ZX0"},
      {"challenge by kid",
       {"nonce-2", "https://acme.test/chall/1", "https://acme.test/acct/7"},
       json::Value(json::Object{}),
       "e30"},
      {"POST-as-GET", {"nonce-3", "https://acme.test/authz/1", "https://acme.test/acct/7"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    json::Object jws = decodeObject(signedRequest(key, c.header, c.payload));
    // The flattened JWS form has exactly three members: protected, payload and signature.
    ASSERT_EQ(jws.size(), 3u) << c.what;
    EXPECT_EQ(member(jws, "payload"), c.payloadPart) << c.what;
    json::Object header = decodeObject(base64URLDecode(member(jws, "protected")));
    EXPECT_EQ(member(header, "alg"), "ES256") << c.what;
    EXPECT_EQ(member(header, "nonce"), c.header.nonce) << c.what;
    EXPECT_EQ(member(header, "url"), c.header.url) << c.what;
    // An empty kid selects the form that carries the whole public key, as for a new account. ACME
    // lets a request carry either jwk or kid, not both, so each branch also checks that the other
    // is absent.
    if (c.header.kid.empty()) {
      EXPECT_FALSE(header.contains("kid")) << c.what;
      ASSERT_TRUE(header.contains("jwk")) << c.what;
      EXPECT_TRUE(sameJSON(header.at("jwk"), key.jwk())) << c.what;
    } else {
      EXPECT_FALSE(header.contains("jwk")) << c.what;
      EXPECT_EQ(member(header, "kid"), c.header.kid) << c.what;
    }
    std::string signature = base64URLDecode(member(jws, "signature"));
    EXPECT_EQ(signature.size(), 64u) << c.what;
    // The signature covers the encoded header and payload joined by a dot. The header text is used
    // as it was sent, since decoding and encoding it again could give other bytes.
    EXPECT_TRUE(verifiesES256(key, member(jws, "protected") + "." + c.payloadPart, signature)) << c.what;
    // The same signature must fail under a fresh key, which shows that the check above depends on
    // the key.
    EXPECT_FALSE(verifiesES256(EcKey::generate(), member(jws, "protected") + "." + c.payloadPart, signature)) << c.what;
  }
}

TEST(AcmeCsr, NamesEveryNameAndIsSignedByTheCertificateKey) {
  EcKey key = EcKey::generate();
  // The last name has 60 + 12 = 72 characters. That is beyond the 64 a common name may hold,
  // though its first label stays within the DNS limit of 63, so the request has to succeed without
  // that name as its common name.
  struct Case {
    std::vector<std::string> names;
  } cases[] = {{{"relay.example.com"}},
               {{"relay.example.com", "www.relay.example.com"}},
               {{std::string(60, 'a') + ".example.com"}}};
  for (const auto& c : cases) {
    auto der = certificateRequest(key, c.names);
    ASSERT_TRUE(der.has_value());
    // Parsing moves the pointer it is given past the bytes it reads, so it gets a cursor of its
    // own.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size())), X509_REQ_free);
    ASSERT_TRUE(request) << c.names.front();
    EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_verify(request.get(), EcKey::generate().get()), 0);
    // The returned list belongs to the caller together with its elements. The lambda frees both
    // and supplies the one-argument form that unique_ptr calls.
    std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
        X509_REQ_get_extensions(request.get()),
        [](STACK_OF(X509_EXTENSION) * list) { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); });
    // This decodes a new list that is separate from the extensions and needs its own free below.
    auto* altNames =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(altNames, nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < sk_GENERAL_NAME_num(altNames); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames, i);
      // The name is a union, and dNSName may be read only once the type is known to be GEN_DNS.
      ASSERT_EQ(name->type, GEN_DNS);
      seen.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    GENERAL_NAMES_free(altNames);
    // Comparing the vectors fixes the count and the order of the names as well as their text.
    EXPECT_EQ(seen, c.names);
  }
  EXPECT_FALSE(certificateRequest(key, {}).has_value());
}

TEST(AcmeTlsAlpn, ChallengeCertificateHoldsTheCriticalDigestOfTheKeyAuthorization) {
  const std::string proof = "token-abc.thumbprint-xyz";
  auto context = challengeContext("relay.example.com", proof);
  ASSERT_TRUE(context.has_value());
  X509* certificate = SSL_CTX_get0_certificate(context->get());
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_verify(certificate, X509_get0_pubkey(certificate)), 1);  // self-signed
  EXPECT_EQ(dnsNamesOf(certificate), std::vector<std::string>{"relay.example.com"});

  // The final 1 makes OpenSSL accept the dotted numeric form alone. The search below starts at -1
  // so that it includes the first extension.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1), ASN1_OBJECT_free);
  int at = X509_get_ext_by_OBJ(certificate, oid.get(), -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* extension = X509_get_ext(certificate, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  // The extension's data is itself a DER OCTET STRING: tag 04, length 0x20 for 32 bytes, then the
  // SHA-256 digest, 34 bytes in all.
  EXPECT_EQ(der, std::string("\x04\x20", 2) + sha256(proof));
}

// The wire forms of the two ClientHello extensions the responder reads.
std::string serverNameExtension(std::string_view name) {
  // An entry is a zero type byte, a two-byte length and the name. For "a.test" that is 00 00 06
  // and six letters, nine bytes, so the list length put in front is 00 09.
  std::string entry = std::string(1, '\0') + char(name.size() >> 8) + char(name.size() & 255) + std::string(name);
  return std::string(1, char(entry.size() >> 8)) + char(entry.size() & 255) + entry;
}
std::string alpnExtension(std::vector<std::string> protocols) {
  std::string list;
  // Each protocol has a one-byte length before it, so a name here must stay below 256 bytes.
  // {"h2"} gives 02 68 32, with the list length 00 03 in front.
  for (const auto& p : protocols) list += char(p.size()) + p;
  return std::string(1, char(list.size() >> 8)) + char(list.size() & 255) + list;
}

TEST(AcmeTlsAlpn, ReadsTheServerNameAndTheOfferedProtocols) {
  // "acme-tls/10" begins with the ten characters of "acme-tls/1", so whole entries have to be
  // compared. The malformed rows claim 48 bytes where 9 and 11 follow, or a nine-byte name where
  // four follow. They must give an empty result and not a partial one. Their strings carry
  // explicit sizes because they contain zero bytes.
  struct Case {
    const char* what;
    std::string serverName, alpn;
    HelloRequest expected;
  } cases[] = {
      {"challenge",
       serverNameExtension("relay.example.com"),
       alpnExtension({"acme-tls/1"}),
       {"relay.example.com", true}},
      {"among others", serverNameExtension("a.test"), alpnExtension({"h2", "acme-tls/1"}), {"a.test", true}},
      {"browser", serverNameExtension("a.test"), alpnExtension({"h2", "http/1.1"}), {"a.test", false}},
      {"a prefix only", serverNameExtension("a.test"), alpnExtension({"acme-tls/10"}), {"a.test", false}},
      {"no extensions", "", "", {"", false}},
      {"list longer than the extension",
       std::string("\x00\x30", 2) + serverNameExtension("a.test").substr(2),
       std::string("\x00\x30", 2) + alpnExtension({"acme-tls/1"}).substr(2),
       {"", false}},
      {"entry longer than its list",
       std::string("\x00\x04\x00\x00\x09"
                   "abcd",
                   9),
       alpnExtension({}),
       {"", false}},
  };
  for (const auto& c : cases) {
    HelloRequest hello = readHelloExtensions(c.serverName, c.alpn);
    EXPECT_EQ(hello.serverName, c.expected.serverName) << c.what;
    EXPECT_EQ(hello.offersAcmeTls, c.expected.offersAcmeTls) << c.what;
  }
}

// A handshake through memory between a client and a server whose client-hello callback asks the
// responder; what the client saw.
struct Seen {
  // The defaults are also the result of a handshake that did not complete: false, no protocol and
  // no names.
  bool completed = false;
  std::string protocol;
  std::vector<std::string> names;
};

Seen handshake(const TlsAlpnResponder& responder, const SSL_CTX* ownContext, const std::string& serverName,
               const std::vector<std::string>& protocols) {
  // A client context does not verify the peer by default, so the self-signed certificates are
  // accepted and their names can be read.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL* client = SSL_new(clientContext.get());
  SSL* server = SSL_new(const_cast<SSL_CTX*>(ownContext));
  SSL_set_tlsext_host_name(client, serverName.c_str());
  std::string wire;
  for (const auto& p : protocols) wire += char(p.size()) + p;
  // With no protocols the call is skipped and the hello carries no ALPN extension, which is what
  // the "no ALPN" row needs.
  if (!wire.empty()) SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  BIO *clientEnd = nullptr, *serverEnd = nullptr;
  // The sizes of 0 choose default buffers. Each SSL object reads and writes through its own end
  // and takes it over, so SSL_free below releases the BIOs as well.
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client, clientEnd, clientEnd);
  SSL_set_bio(server, serverEnd, serverEnd);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // The client-hello callback finds the responder through this pointer, so it must be set before
  // the server's first handshake step.
  SSL_set_app_data(server, const_cast<TlsAlpnResponder*>(&responder));
  Seen seen;
  // Each round lets the client and then the server go as far as the bytes at hand allow. A side
  // that has finished returns 1 again while the other catches up. The limit of 20 turns a stalled
  // exchange into an incomplete result instead of an endless loop.
  for (int round = 0; round < 20; ++round) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) {
      seen.completed = true;
      break;
    }
    // WANT_READ means that a side is waiting for the other's bytes. Other errors end the exchange,
    // among them the alert sent for a refused name.
    if ((c <= 0 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
        (s <= 0 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ)) {
      break;
    }
  }
  if (seen.completed) {
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(client, &chosen, &length);
    seen.protocol.assign(reinterpret_cast<const char*>(chosen), length);
    // This pointer adds no reference, so the names are copied out before the client is freed.
    X509* peer = SSL_get0_peer_certificate(client);
    if (peer != nullptr) seen.names = dnsNamesOf(peer);
  }
  SSL_free(client);
  SSL_free(server);
  return seen;
}

TEST(AcmeTlsAlpn, AHelloForANameUnderValidationMeetsItsChallengeAndNothingElse) {
  // The port's own context: its certificate names the relay otherwise, and it speaks h2.
  auto own = challengeContext("own.example.com", "unrelated");
  ASSERT_TRUE(own.has_value());
  // The port's own context picks h2 when the client offers it. The list "\x02h2" is three bytes
  // long, the length byte and two letters. Without a match the callback returns NOACK, and the
  // handshake goes on with no protocol chosen.
  SSL_CTX_set_alpn_select_cb(
      own->get(),
      [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength, void*) {
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>("\x02h2"), 3, in,
                                  inLength) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  // This callback runs before OpenSSL chooses a protocol or a certificate, so the responder can
  // still affect both. noSuchChallenge ends the handshake with an alert, while the other answers
  // let it continue.
  SSL_CTX_set_client_hello_cb(
      own->get(),
      [](SSL* ssl, int* alert, void*) {
        auto* responder = static_cast<TlsAlpnResponder*>(SSL_get_app_data(ssl));
        if (responder->answer(ssl) != HelloAnswer::noSuchChallenge) return SSL_CLIENT_HELLO_SUCCESS;
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_CLIENT_HELLO_ERROR;
      },
      nullptr);
  TlsAlpnResponder responder;
  // The name is added in mixed case. The rows below expect it to be found whatever the case of the
  // client's letters, and the certificate to keep the spelling given here.
  ASSERT_TRUE(responder.add("Relay.Example.com", "token.thumb").has_value());

  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> protocols;
    Seen expected;
  } cases[] = {
      {"the validation", "relay.example.com", {"acme-tls/1"}, {true, "acme-tls/1", {"Relay.Example.com"}}},
      {"the name in other letters", "RELAY.example.COM", {"acme-tls/1"}, {true, "acme-tls/1", {"Relay.Example.com"}}},
      {"a browser for the same name", "relay.example.com", {"h2"}, {true, "h2", {"own.example.com"}}},
      {"no ALPN", "relay.example.com", {}, {true, "", {"own.example.com"}}},
      {"a name under no validation", "other.example.com", {"acme-tls/1"}, {false, "", {}}},
  };
  for (const auto& c : cases) {
    Seen seen = handshake(responder, own->get(), c.name, c.protocols);
    EXPECT_EQ(seen.completed, c.expected.completed) << c.what;
    EXPECT_EQ(seen.protocol, c.expected.protocol) << c.what;
    EXPECT_EQ(seen.names, c.expected.names) << c.what;
  }
  // Removal in lower case has to reach the entry added in mixed case. Afterwards the same hello is
  // refused and does not fall back to the port's own certificate.
  responder.remove("relay.example.com");
  EXPECT_FALSE(handshake(responder, own->get(), "relay.example.com", {"acme-tls/1"}).completed);
}

// The validity read back is the certificate's own to the second, across the dates that catch a
// calendar done by hand: a leap day, the turn of a year, the end of 32-bit time.
TEST(AcmeCertificateFacts, ValidityIsReadToTheSecond) {
  // In the first row 3723 is 1 h 2 min 3 s, and 86399 in the second is one second short of a day.
  // X.509 writes dates through 2049 as UTCTime and later ones as GeneralizedTime, so the last row
  // covers both encodings.
  const std::vector<std::pair<std::time_t, std::time_t>> spans{
      {951782400 + 3723, 951868800},        // 2000-02-29 01:02:03 to 2000-03-01
      {1767225599, 1767225600 + 86399},     // 2025-12-31 23:59:59 to 2026-01-01 23:59:59
      {2147483647, 4102444800},             // 2038-01-19 03:14:07 to 2100-01-01
  };
  EcKey key = EcKey::generate();
  for (const auto& [notBefore, notAfter] : spans) {
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notBefore(certificate.get()), notBefore));
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notAfter(certificate.get()), notAfter));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("facts.test"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself, so no authority is needed.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because the signature covers the dates, names and key set above. It
    // returns the signature's size, or 0 on failure.
    ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* text = nullptr;
    long length = BIO_get_mem_data(bio.get(), &text);
    auto facts = readCertificateFacts(std::string_view(text, static_cast<std::size_t>(length)));
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(std::chrono::system_clock::to_time_t(facts->notBefore), notBefore);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(facts->notAfter), notAfter);
  }
}

TEST(AcmeHttpTokens, AnswersOnlyTheChallengePathOfAKnownToken) {
  HttpTokens tokens;
  tokens.add("abc_DEF-1", "abc_DEF-1.thumb");
  tokens.add("gone", "gone.thumb");
  tokens.remove("gone");
  // Tokens match by exact case, and a query is not stripped before the lookup. The path has to
  // begin at the start of the target, and an empty token or a removed one finds nothing.
  struct Case {
    const char* target;
    std::optional<std::string> expected;
  } cases[] = {
      {"/.well-known/acme-challenge/abc_DEF-1", "abc_DEF-1.thumb"},
      {"/.well-known/acme-challenge/abc_def-1", std::nullopt},
      {"/.well-known/acme-challenge/abc_DEF-1?x=1", std::nullopt},
      {"/.well-known/acme-challenge/", std::nullopt},
      {"/.well-known/acme-challenge/gone", std::nullopt},
      {"/abc_DEF-1", std::nullopt},
      {"/x/.well-known/acme-challenge/abc_DEF-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens.answer(c.target), c.expected) << c.target;
}

TEST(AcmeHttps, AcceptsHttpsUrlsOnly) {
  // A missing port becomes 443 and a missing path "/", so "?x" turns into "/?x". The fragment is
  // dropped, and an IPv6 host loses its brackets but is refused without them. Port 99999 exceeds
  // 65535, and user information is refused.
  struct Case {
    const char* url;
    std::optional<HttpsUrl> expected;
  } cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", HttpsUrl{"acme-v02.api.letsencrypt.org", 443, "/directory"}},
      {"https://127.0.0.1:14000/dir", HttpsUrl{"127.0.0.1", 14000, "/dir"}},
      {"https://[::1]:14000/dir?x=1#frag", HttpsUrl{"::1", 14000, "/dir?x=1"}},
      {"https://acme.test", HttpsUrl{"acme.test", 443, "/"}},
      {"https://acme.test?x", HttpsUrl{"acme.test", 443, "/?x"}},
      {"http://acme.test/dir", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443/dir", std::nullopt},
      {"https://acme.test:99999/dir", std::nullopt},
      {"https://user@acme.test/dir", std::nullopt},
      {"https://::1/dir", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parseHttpsUrl(c.url);
    // Once both sides agree on having a value, an empty result can skip the rest and a present one
    // can be compared with the expected URL.
    ASSERT_EQ(url.has_value(), c.expected.has_value()) << c.url;
    if (!url) continue;
    EXPECT_EQ(url->host, c.expected->host) << c.url;
    EXPECT_EQ(url->port, c.expected->port) << c.url;
    EXPECT_EQ(url->target, c.expected->target) << c.url;
  }
}

}  // namespace
}  // namespace tavrin::acme
