// base64url back to bytes, for the tests that read what the client signed.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace tavrin::acme {

// Empty for text that is not base64url.
inline std::string base64URLDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace tavrin::acme
