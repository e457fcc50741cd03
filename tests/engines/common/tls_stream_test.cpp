// The engines' one TLS stream, end to end on loopback: the server's name is checked the one way
// both engines rely on (a wildcard stands for one whole label, never part of one), and a peer that
// ends with close_notify reads as an end of stream while one that cuts the TCP connection without
// it reads as a cut, which each engine's relay passes on as a cut.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>
#include <string>
#include <vector>

#include "engines/common/tls_stream.hpp"
#include "net/listen.hpp"
#include "net/tls_context.hpp"

namespace tavrin::engines {
namespace {

// A self-signed P-256 certificate for the given subject alternative names, trusted as it is.
struct Identity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

  explicit Identity(const char* altNames) {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stream test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Context serverContext(const Identity& id) {
  Context ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_TRUE(net::prepareContext(ctx.get()) && net::prepareServerSessions(ctx.get()));
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  return ctx;
}

Context clientContext(const Identity& id) {
  Context ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_TRUE(net::prepareContext(ctx.get()) && net::keepClientSessions(ctx.get()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), id.cert.get());
  return ctx;
}

// One connection: the client checks `peerName`, then sends "hello" and ends as `clientEnd` says;
// the server's handshake result and what its reads saw come back.
enum class ClientEnd { closeNotify, cut };
struct Outcome {
  error_code clientHandshake;
  error_code serverHandshake;
  std::string received;
  error_code serverEnd;
  bool clientResumed = false;
};

Outcome connectOnce(SSL_CTX* server, SSL_CTX* client, const std::string& peerName, ClientEnd clientEnd) {
  asio::io_context io;
  auto acceptor = net::listenOn(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(acceptor);
  const auto endpoint = acceptor->local_endpoint();
  Outcome out;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [ec, socket] = co_await acceptor->async_accept(useTask);
    if (ec) co_return;
    TlsStream stream(std::move(socket));
    EXPECT_TRUE(stream.startTls(server, TlsStream::Side::server));
    out.serverHandshake = co_await stream.handshake();
    if (out.serverHandshake) co_return;
    std::array<std::uint8_t, 64> buffer;
    for (;;) {
      IoResult r = co_await stream.readSome(buffer);
      if (r.error) {
        out.serverEnd = r.error;
        co_return;
      }
      out.received.append(reinterpret_cast<const char*>(buffer.data()), r.bytes);
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    tcp::socket socket(io);
    if (auto [ec] = co_await socket.async_connect(endpoint, useTask); ec) co_return;
    TlsStream stream(std::move(socket));
    EXPECT_TRUE(stream.startTls(client, TlsStream::Side::client, peerName));
    out.clientHandshake = co_await stream.handshake();
    if (out.clientHandshake) co_return;
    out.clientResumed = SSL_session_reused(stream.ssl()) == 1;
    const std::string hello = "hello";
    co_await stream.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    if (clientEnd == ClientEnd::closeNotify) {
      co_await stream.shutdownSend();
      // Reading on takes in the server's session ticket, as any client that reads does.
      std::array<std::uint8_t, 64> buffer;
      while (!(co_await stream.readSome(buffer)).error) {
      }
    }
    stream.close();  // without close_notify, a cut
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  return out;
}

TEST(TlsStream, ChecksTheServerNameAndRefusesPartialWildcards) {
  Identity id("DNS:*.wild.test,DNS:w*.partial.test,IP:127.0.0.1");
  auto server = serverContext(id);
  auto client = clientContext(id);
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"a.wild.test", true},           // a whole left-most label
      {"127.0.0.1", true},             // an address against the IP entry
      {"www.partial.test", false},     // "w*" covers part of a label: refused
      {"a.b.wild.test", false},        // a wildcard covers one label, not two
      {"wild.test", false},            // nor none
      {"127.0.0.2", false},
      {"other.test", false},
  };
  for (const Case& k : cases) {
    Outcome out = connectOnce(server.get(), client.get(), k.name, ClientEnd::closeNotify);
    EXPECT_EQ(!out.clientHandshake, k.accepted) << k.name << ": " << out.clientHandshake.message();
  }
}

TEST(TlsStream, ACloseNotifyEndsTheStreamAndACutIsReportedAsOne) {
  Identity id("DNS:relay.test");
  auto server = serverContext(id);
  auto client = clientContext(id);
  Outcome clean = connectOnce(server.get(), client.get(), "relay.test", ClientEnd::closeNotify);
  EXPECT_EQ(clean.received, "hello");
  EXPECT_EQ(clean.serverEnd, asio::error::eof) << clean.serverEnd.message();
  Outcome cut = connectOnce(server.get(), client.get(), "relay.test", ClientEnd::cut);
  EXPECT_EQ(cut.received, "hello");
  EXPECT_EQ(cut.serverEnd, asio::ssl::error::stream_truncated) << cut.serverEnd.message();
  EXPECT_TRUE(endedByPeer(clean.serverEnd) && endedByPeer(cut.serverEnd));
}

// A client context resumes with the ticket of its last connection, so a reconnect costs no
// certificate; a server's one ticket per connection keeps every later connection resuming.
// Another client context, and a name the kept session was not made for, start afresh: resuming
// would skip the check of the certificate against that name (the wildcard cases above, run one
// after another on one context, would pass a refused name).
TEST(TlsStream, AClientResumesItsLastSessionWithTheSameServer) {
  Identity id("DNS:relay.test,DNS:other.test");
  auto server = serverContext(id);
  auto client = clientContext(id);
  std::vector<bool> resumed;
  for (int i = 0; i < 3; ++i) {
    Outcome out = connectOnce(server.get(), client.get(), "relay.test", ClientEnd::closeNotify);
    ASSERT_FALSE(out.clientHandshake) << out.clientHandshake.message();
    EXPECT_EQ(out.received, "hello");
    resumed.push_back(out.clientResumed);
  }
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true}));
  auto stranger = clientContext(id);
  EXPECT_FALSE(connectOnce(server.get(), stranger.get(), "relay.test", ClientEnd::closeNotify).clientResumed);
  EXPECT_FALSE(connectOnce(server.get(), client.get(), "other.test", ClientEnd::closeNotify).clientResumed);
}

}  // namespace
}  // namespace tavrin::engines
