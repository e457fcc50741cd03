#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"

namespace tavrin::forward {
namespace {

// The server document exactly as the relay renders it.
const char* kRenderedServer = R"({"bindAddr":"127.0.0.1","bindPort":7000,"proxyBindAddr":"127.0.0.1",
  "auth":{"method":"token","token":"s3cret-token-value","additionalScopes":["HeartBeats","NewWorkConns"]},
  "transport":{"tls":{"force":true,"certFile":"/state/tls/a.crt","keyFile":"/state/tls/a.key"}},
  "allowPorts":[{"single":7000},{"start":18000,"end":18999}],"log":{"to":"console","level":"warn"}})";

// The client document exactly as the connector renders it.
const char* kRenderedClient = R"({"serverAddr":"127.0.0.1","serverPort":7000,"loginFailExit":false,"user":"home",
  "auth":{"method":"token","token":"s3cret-token-value","additionalScopes":["HeartBeats","NewWorkConns"]},
  "transport":{"protocol":"tcp","proxyURL":"socks5://127.0.0.1:1080",
    "tls":{"enable":true,"serverName":"relay.example","trustedCaFile":"/state/tls/ca.crt"}},
  "log":{"to":"console","level":"info"},
  "proxies":[{"name":"jellyfin","type":"tcp","localIP":"192.168.1.10","localPort":8096,"remotePort":18000,
    "healthCheck":{"type":"tcp","intervalSeconds":10}},
   {"name":"nas","type":"tcp","localIP":"nas.lan","localPort":5000,"remotePort":18001,
    "healthCheck":{"type":"tcp","intervalSeconds":10}}]})";

// Replaces the first occurrence of `from` (which must be there) in `text`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ServerConfig, RenderedDocumentReadsWithDefaults) {
  auto c = readServerConfig(kRenderedServer);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->bindAddr, "127.0.0.1");
  EXPECT_EQ(c->bindPort, 7000);
  EXPECT_EQ(c->auth.token, "s3cret-token-value");
  EXPECT_TRUE(c->auth.heartBeats);
  EXPECT_TRUE(c->auth.newWorkConns);
  EXPECT_EQ(c->tls.certFile, "/state/tls/a.crt");
  EXPECT_EQ(c->tls.trustedCaFile, "");
  EXPECT_EQ(c->heartbeatTimeout, 90);
  EXPECT_EQ(c->maxPoolCount, 5);
  EXPECT_EQ(c->userConnTimeout, 10);
  EXPECT_EQ(c->log.level, "warn");
  ASSERT_EQ(c->allowPorts.size(), 2u);
  EXPECT_TRUE(c->portAllowed(7000));
  EXPECT_TRUE(c->portAllowed(18000));
  EXPECT_TRUE(c->portAllowed(18999));
  EXPECT_FALSE(c->portAllowed(7001));
  EXPECT_FALSE(c->portAllowed(19000));
}

TEST(ServerConfig, ProxyBindAddrFollowsBindAddrWhenAbsent) {
  auto c = readServerConfig(edit(kRenderedServer, R"("proxyBindAddr":"127.0.0.1",)", ""));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->proxyBindAddr, "127.0.0.1");
}

TEST(ServerConfig, RefusalsNameTheKey) {
  struct Case {
    std::string from, to, error;
  };
  const std::vector<Case> cases = {
      {R"("bindPort":7000)", R"("bindPort":7000,"bindPorts":1)", "bindPorts: unknown key"},
      {R"("force":true)", R"("force":true,"minVersion":"1.2")", "transport.tls.minVersion: unknown key"},
      {R"({"single":7000})", R"({"single":7000,"x":1})", "allowPorts[0].x: unknown key"},
      {R"("bindPort":7000)", R"("bindPort":0)", "bindPort: must be an integer from 1 to 65535"},
      {R"("bindPort":7000)", R"("bindPort":"7000")", "bindPort: must be an integer from 1 to 65535"},
      {R"("method":"token")", R"("method":"oidc")", "auth.method: must be \"token\""},
      {R"("token":"s3cret-token-value")", R"("token":"")", "auth.token: must not be empty"},
      {R"("HeartBeats","NewWorkConns")", R"("HeartBeats","Pings")", "auth.additionalScopes: unknown scope \"Pings\""},
      {R"("force":true)", R"("force":false)", "transport.tls.force: must be true"},
      {R"("certFile":"/state/tls/a.crt",)", "", "transport.tls.certFile: is required"},
      {R"({"single":7000})", R"({"start":7000})", "allowPorts[0]: needs both start and end"},
      {R"({"single":7000})", R"({"single":7000,"end":7001})", "allowPorts[0]: needs either single"},
      {R"({"start":18000,"end":18999})", R"({"start":18999,"end":18000})", "allowPorts[1]: start must not be above"},
      {R"({"single":7000})", R"({"single":70000})", "allowPorts[0].single: must be an integer"},
      {R"("level":"warn")", R"("level":"verbose")", "log.level: must be one of"},
      {R"("to":"console")", R"("to":"/var/log/frps.log")", "log.to: must be \"console\""},
      {R"("bindAddr":"127.0.0.1")", R"("bindAddr":"localhost")", "bindAddr: must be an IP address"},
  };
  for (const Case& c : cases) {
    auto r = readServerConfig(edit(kRenderedServer, c.from, c.to));
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(readServerConfig("[]"));
  EXPECT_FALSE(readServerConfig("{"));
}

TEST(ClientConfig, RenderedDocumentReadsWithUserPrefixAndDefaults) {
  auto d = readClientConfig(kRenderedClient);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->config.loginFailExit);
  EXPECT_EQ(d->config.proxyHost, "127.0.0.1");
  EXPECT_EQ(d->config.proxyPort, 1080);
  EXPECT_EQ(d->config.tls.serverName, "relay.example");
  EXPECT_EQ(d->config.poolCount, 1);
  EXPECT_EQ(d->config.heartbeatInterval, 30);
  EXPECT_EQ(d->config.heartbeatTimeout, 90);
  ASSERT_EQ(d->proxies.size(), 2u);
  EXPECT_EQ(d->proxies[0].name, "home.jellyfin");
  EXPECT_EQ(d->proxies[1].name, "home.nas");
  EXPECT_EQ(d->proxies[0].localIP, "192.168.1.10");
  EXPECT_EQ(d->proxies[1].remotePort, 18001);
  EXPECT_EQ(d->proxies[0].healthCheck.type, "tcp");
  EXPECT_EQ(d->proxies[0].healthCheck.intervalSeconds, 10);
  EXPECT_EQ(d->proxies[0].healthCheck.maxFailed, 1);
}

TEST(ClientConfig, NoUserKeepsNamesAndServerNameDefaultsToAddress) {
  std::string doc = edit(kRenderedClient, R"("user":"home",)", "");
  doc = edit(doc, R"("serverName":"relay.example",)", "");
  auto d = readClientConfig(doc);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->proxies[0].name, "jellyfin");
  EXPECT_EQ(d->config.tls.serverName, "127.0.0.1");
}

TEST(ClientConfig, RefusalsNameTheKey) {
  struct Case {
    std::string from, to, error;
  };
  const std::vector<Case> cases = {
      {R"("user":"home")", R"("user":"home","metas":{})", "metas: unknown key"},
      {R"("remotePort":18001,)", R"("remotePort":18001,"group":"g",)", "proxies[1].group: unknown key"},
      {R"("intervalSeconds":10})", R"("intervalSeconds":10,"path":"/"})", "proxies[0].healthCheck.path: unknown key"},
      {R"("protocol":"tcp")", R"("protocol":"kcp")", "transport.protocol: must be \"tcp\""},
      {R"("socks5://127.0.0.1:1080")", R"("http://127.0.0.1:1080")", "transport.proxyURL: must be socks5://"},
      {R"("socks5://127.0.0.1:1080")", R"("socks5://u:p@127.0.0.1:1080")", "transport.proxyURL: must be socks5://"},
      {R"("socks5://127.0.0.1:1080")", R"("socks5://127.0.0.1:0")", "transport.proxyURL: must be socks5://"},
      {R"("enable":true)", R"("enable":false)", "transport.tls.enable: must be true"},
      {R"("user":"home")", R"("user":"home user")", "user: must be letters"},
      {R"("type":"tcp","localIP":"192)", R"("type":"udp","localIP":"192)", "proxies[0].type: must be \"tcp\""},
      {R"("name":"nas")", R"("name":"jellyfin")", "proxies[1].name: proxy \"home.jellyfin\" is defined twice"},
      {R"("remotePort":18001)", R"("remotePort":18000)", "proxies[1].remotePort: port 18000 is used"},
      {R"("localPort":5000,)", "", "proxies[1].localPort: missing"},
      {R"("localIP":"192.168.1.10")", R"("localIP":"192.168.1.10/24")", "proxies[0].localIP: must be an IP"},
      {R"("type":"tcp","intervalSeconds")", R"("type":"http","intervalSeconds")", "proxies[0].healthCheck.type"},
      {R"("protocol":"tcp")", R"("protocol":"tcp","heartbeatInterval":90)", "transport.heartbeatTimeout: must be"},
      {R"("token":"s3cret-token-value")", R"("token":7)", "auth.token: must be a string"},
  };
  for (const Case& c : cases) {
    auto r = readClientConfig(edit(kRenderedClient, c.from, c.to));
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(ProxyURL, AcceptsHostsAndBracketedIPv6) {
  std::string host;
  int port = 0;
  ASSERT_TRUE(parseProxyURL("socks5://[::1]:1080", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 1080);
  ASSERT_TRUE(parseProxyURL("socks5://proxy.lan:9", host, port));
  EXPECT_EQ(host, "proxy.lan");
  EXPECT_FALSE(parseProxyURL("socks5://127.0.0.1:1080/x", host, port));
  EXPECT_FALSE(parseProxyURL("socks5://:1080", host, port));
  for (const char* url : {"socks5://proxy.lan:0", "socks5://proxy.lan:-1", "socks5://proxy.lan:0000001080"}) {
    EXPECT_FALSE(parseProxyURL(url, host, port)) << url;
  }
}

}  // namespace
}  // namespace tavrin::forward
