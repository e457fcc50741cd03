#include "engines/forward/detail/socket_bio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace tavrin::forward::detail {

namespace {

int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool mustWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int sendSome(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(descriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (mustWait(errno)) BIO_set_retry_write(bio);
  return -1;
}

int receiveSome(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(descriptor(bio), data, static_cast<std::size_t>(size), 0);
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    // OpenSSL asks BIO_eof to tell a peer's end of stream from an error.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (mustWait(errno)) BIO_set_retry_read(bio);
  return -1;
}

long control(BIO* bio, int command, long, void* out) {
  switch (command) {
    case BIO_C_GET_FD:
      if (out != nullptr) *static_cast<int*>(out) = descriptor(bio);
      return descriptor(bio);
    case BIO_CTRL_FLUSH: return 1;  // every send goes straight to the kernel
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

BIO_METHOD* makeMethod() {
  const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
  BIO_METHOD* method = BIO_meth_new(type, "no-signal socket");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, sendSome);
  BIO_meth_set_read(method, receiveSome);
  BIO_meth_set_ctrl(method, control);
  return method;
}

}  // namespace

BIO* newSocketBio(int fd) {
  static BIO_METHOD* const method = makeMethod();  // made once, kept for the life of the process
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace tavrin::forward::detail
