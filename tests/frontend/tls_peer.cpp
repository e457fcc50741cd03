#include "frontend/tls_peer.hpp"

#include <openssl/pem.h>
#include <sys/socket.h>

namespace tavrin::test {

TlsPeer::TlsPeer(SSL_CTX* ctx) : ctx_(ctx), ssl_(SSL_new(ctx)) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), in_, out_);
}

TlsPeer TlsPeer::client(const std::string& serverName) {
  TlsPeer peer(SSL_CTX_new(TLS_client_method()));
  SSL_set_verify(peer.ssl_.get(), SSL_VERIFY_NONE, nullptr);
  if (!serverName.empty()) SSL_set_tlsext_host_name(peer.ssl_.get(), serverName.c_str());
  SSL_set_connect_state(peer.ssl_.get());
  return peer;
}

TlsPeer TlsPeer::server(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
  TlsPeer peer(ctx);
  SSL_set_accept_state(peer.ssl_.get());
  return peer;
}

void TlsPeer::feed(std::string_view bytes) { BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())); }

std::string TlsPeer::output() {
  std::string bytes;
  char buffer[4096];
  int n;
  while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

void TlsPeer::start() { SSL_do_handshake(ssl_.get()); }

bool TlsPeer::flush(int fd) {
  std::string bytes = output();
  return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool TlsPeer::receive(int fd) {
  char buffer[16384];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  feed({buffer, static_cast<std::size_t>(n)});
  return true;
}

bool TlsPeer::handshake(int fd) {
  while (true) {
    int result = SSL_do_handshake(ssl_.get());
    if (!flush(fd)) return false;
    if (result == 1) return true;
    if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ || !receive(fd)) return false;
  }
}

bool TlsPeer::write(int fd, std::string_view data) {
  return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()) && flush(fd);
}

std::optional<std::string> TlsPeer::read(int fd) {
  char buffer[16384];
  while (true) {
    int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    // TLS 1.3 tickets arrive after the handshake; answering nothing, the read goes on.
    if (!flush(fd) || SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !receive(fd)) return std::nullopt;
  }
}

std::string TlsPeer::peerCertificate() const {
  X509* certificate = SSL_get1_peer_certificate(ssl_.get());
  if (certificate == nullptr) return "";
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, certificate);
  X509_free(certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(pem, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(pem);
  return text;
}

std::string splitIntoRecords(const std::string& hello, std::size_t recordSize) {
  std::string header = hello.substr(0, 3);  // content type and record version
  std::string body = hello.substr(5);
  std::string records;
  for (std::size_t at = 0; at < body.size(); at += recordSize) {
    std::string part = body.substr(at, recordSize);
    records += header;
    records += static_cast<char>(part.size() >> 8);
    records += static_cast<char>(part.size() & 0xff);
    records += part;
  }
  return records;
}

}  // namespace tavrin::test
