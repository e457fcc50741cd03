#include "net/accept_retry.hpp"

#include <cerrno>

namespace tavrin::net {

bool acceptFailurePasses(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrin::net
