#include "engines/common/socket_bio.hpp"

#include "engines/common/socket_calls.hpp"

namespace tavrin::engines {
namespace {

struct SocketState {
  NativeSocket fd{};
  bool eof = false;
};

SocketState* state(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

int socketWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = sendNoSignal(state(bio)->fd, data, size);
  if (n < 0) {
    if (socketWouldBlock(lastSocketError())) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

int socketRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  ssize_t n = receive(state(bio)->fd, data, size);
  if (n < 0) {
    if (socketWouldBlock(lastSocketError())) BIO_set_retry_read(bio);
    return 0;
  }
  if (n == 0) {
    state(bio)->eof = true;
    return 0;
  }
  *read = static_cast<size_t>(n);
  return 1;
}

long socketCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return state(bio)->eof ? 1 : 0;
    default: return 0;
  }
}

int socketCreate(BIO* bio) {
  BIO_set_data(bio, new SocketState);
  BIO_set_init(bio, 1);
  return 1;
}

int socketDestroy(BIO* bio) {
  delete state(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin socket");
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_ctrl(m, socketCtrl);
    BIO_meth_set_create(m, socketCreate);
    BIO_meth_set_destroy(m, socketDestroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* newSocketBio(NativeSocket fd) {
  BIO* bio = BIO_new(socketMethod());
  if (bio != nullptr) state(bio)->fd = fd;
  return bio;
}

}  // namespace tavrin::engines
