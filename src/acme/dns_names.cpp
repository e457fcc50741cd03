/*
 * Builds the subjectAltName extension from a list of names and lowers the case of names, the text
 * passing from string to entry to list so that each failure path frees what has no owner yet.
 */
#include "acme/dns_names.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tavrin::acme {

X509_EXTENSION* dnsNamesExtension(const std::vector<std::string>& names) {
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> list(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  if (!list) return nullptr;
  for (const std::string& name : names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return nullptr;
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) {
      ASN1_IA5STRING_free(text);
      return nullptr;
    }
    // The entry owns `text` from here, so a failed push frees the entry alone.
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
      GENERAL_NAME_free(entry);
      return nullptr;
    }
  }
  // The extension holds its own encoding, so the list can be freed on return.
  return X509V3_EXT_i2d(NID_subject_alt_name, 0, list.get());
}

std::string asciiLowerCase(std::string_view name) {
  std::string out(name);
  // Taken as unsigned char because std::tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace tavrin::acme
