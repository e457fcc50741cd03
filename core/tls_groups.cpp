#include "core/tls_groups.hpp"

namespace tavrin {

bool setKeyExchangeOrder(SSL_CTX* context) {
  return SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384:P-521") == 1;
}

}  // namespace tavrin
