#include "engines/common/socket_bio.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "net/socket_calls.hpp"

namespace tavrin::engines {
namespace {

// Records written between two flushes (one SSL_write takes up to four) leave in one send: on a
// busy stream that is a quarter of the sends, and of the wakeups of the reader at the far end.
constexpr size_t kGatherBytes = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

struct SocketState {
  net::NativeSocket fd{};
  bool eof = false;
  std::string replay;  // read before the socket; freed once read
  size_t replayed = 0;
  std::unique_ptr<char[]> gather;  // taken at the first write, given back when idle and empty
  size_t sent = 0;                 // of the gathered bytes
  size_t gathered = 0;
};

SocketState* state(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

// Sends what is gathered; false while some of it is still waiting (would block, or an error,
// which the retry flags tell apart).
bool sendGathered(BIO* bio) {
  SocketState& s = *state(bio);
  while (s.sent < s.gathered) {
    ssize_t n = net::sendNoSignal(s.fd, s.gather.get() + s.sent, s.gathered - s.sent);
    if (n < 0) {
      if (net::socketWouldBlock(net::lastSocketError())) BIO_set_retry_write(bio);
      return false;
    }
    s.sent += static_cast<size_t>(n);
  }
  s.sent = s.gathered = 0;
  return true;
}

int socketWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  SocketState& s = *state(bio);
  if (s.gathered + size > kGatherBytes && !sendGathered(bio)) return 0;
  if (size > kGatherBytes) {
    ssize_t n = net::sendNoSignal(s.fd, data, size);
    if (n < 0) {
      if (net::socketWouldBlock(net::lastSocketError())) BIO_set_retry_write(bio);
      return 0;
    }
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (!s.gather) s.gather = std::make_unique_for_overwrite<char[]>(kGatherBytes);
  std::memcpy(s.gather.get() + s.gathered, data, size);
  s.gathered += size;
  *written = size;
  return 1;
}

int socketRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  SocketState& s = *state(bio);
  if (s.replayed < s.replay.size()) {
    const size_t n = std::min(size, s.replay.size() - s.replayed);
    std::memcpy(data, s.replay.data() + s.replayed, n);
    s.replayed += n;
    if (s.replayed == s.replay.size()) {
      std::string().swap(s.replay);
      s.replayed = 0;
    }
    *read = n;
    return 1;
  }
  ssize_t n = net::receive(state(bio)->fd, data, size);
  if (n < 0) {
    if (net::socketWouldBlock(net::lastSocketError())) BIO_set_retry_read(bio);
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
    case BIO_CTRL_FLUSH: BIO_clear_retry_flags(bio); return sendGathered(bio) ? 1 : 0;
    case BIO_CTRL_PENDING: return static_cast<long>(state(bio)->replay.size() - state(bio)->replayed);
    case BIO_CTRL_WPENDING: return static_cast<long>(state(bio)->gathered - state(bio)->sent);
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

void releaseIdleGather(BIO* bio) {
  SocketState& s = *state(bio);
  if (s.gathered == 0) s.gather.reset();
}

BIO* newSocketBio(net::NativeSocket fd, std::string replay) {
  BIO* bio = BIO_new(socketMethod());
  if (bio != nullptr) {
    state(bio)->fd = fd;
    state(bio)->replay = std::move(replay);
  }
  return bio;
}

}  // namespace tavrin::engines
