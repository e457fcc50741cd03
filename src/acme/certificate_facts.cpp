/*
 * Reads a certificate's validity, issuer and DNS names out of PEM text with OpenSSL. Only the
 * first certificate in the text is parsed, so in a chain that starts with the leaf the facts are
 * the leaf's. Missing PEM or unreadable dates fail the call, while a certificate without DNS names
 * gives an empty list.
 */
#include "acme/certificate_facts.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace tavrin::acme {

namespace {

// The broken-down time is UTC; the calendar arithmetic is the standard library's, as neither
// timegm nor _mkgmtime is on every system.
bool timeOf(const ASN1_TIME* time, std::chrono::system_clock::time_point& out) {
  using namespace std::chrono;
  std::tm fields{};
  // ASN1_TIME_to_tm takes a null time to mean the current one, so null is refused first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) return false;
  // std::tm counts years from 1900 and months from 0: year 126, month 2, day 1 is 1 March 2026.
  const sys_days day{year{fields.tm_year + 1900} / month{static_cast<unsigned>(fields.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(fields.tm_mday)}};
  out = day + hours{fields.tm_hour} + minutes{fields.tm_min} + seconds{fields.tm_sec};
  return true;
}

}  // namespace

Result<CertificateFacts> readCertificateFacts(std::string_view chainPem) {
  // The BIO reads chainPem in place and by length, so the text needs no closing NUL.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
  if (!certificate) return failPlain("no PEM certificate");
  CertificateFacts facts;
  if (!timeOf(X509_get0_notBefore(certificate.get()), facts.notBefore) ||
      !timeOf(X509_get0_notAfter(certificate.get()), facts.notAfter)) {
    return failPlain("the certificate's validity cannot be read");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> issuer(BIO_new(BIO_s_mem()), BIO_free);
  // RFC 2253 form puts the last part of the name first, as in "CN=Example CA,O=Example,C=US".
  X509_NAME_print_ex(issuer.get(), X509_get_issuer_name(certificate.get()), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  long length = BIO_get_mem_data(issuer.get(), &text);
  // The text lies in the BIO's own buffer with no closing NUL, so it is copied by length while the
  // BIO lives.
  facts.issuer.assign(text, static_cast<std::size_t>(length));

  // Null when the extension is absent or cannot be decoded; the loop below then does not run.
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    facts.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  return facts;
}

}  // namespace tavrin::acme
