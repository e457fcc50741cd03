#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <variant>
#include <vector>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/engine.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using test::connectorDocument;
using test::edit;
using test::relayDocument;
using test::testCerts;

std::string relay() { return relayDocument(testCerts().serverCert, testCerts().serverKey, 443); }
std::string connector() { return connectorDocument(1080, 443, test::kAliceId, testCerts().caPem); }

TEST(ProxyOptions, RelayDocumentReads) {
  auto o = readOptions(relay());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->log.level, "info");  // an empty level is the default
  EXPECT_FALSE(o->log.disabled);
  ASSERT_EQ(o->inbounds.size(), 1u);
  const auto& in = std::get<VlessInboundOptions>(o->inbounds[0]);
  EXPECT_EQ(in.tag, "proxy");
  EXPECT_EQ(in.listen, "127.0.0.1");
  EXPECT_EQ(in.listenPort, 443);
  ASSERT_EQ(in.users.size(), 2u);
  EXPECT_EQ(in.users[1].name, "bob");
  EXPECT_EQ(in.users[1].uuid, test::kBobId);
  EXPECT_TRUE(in.tls.enabled);
  EXPECT_EQ(in.tls.serverName, "relay.test");
  EXPECT_EQ(in.tls.keyPath, testCerts().serverKey);
  ASSERT_EQ(o->outbounds.size(), 1u);
  EXPECT_EQ(std::get<DirectOutboundOptions>(o->outbounds[0]).tag, "direct");
  ASSERT_EQ(o->route.rules.size(), 2u);
  EXPECT_EQ(o->route.rules[0].authUser, std::vector<std::string>{"alice"});
  EXPECT_EQ(o->route.rules[0].port, std::vector<std::uint16_t>{7000});
  EXPECT_EQ(o->route.rules[0].outbound, "direct");
  EXPECT_EQ(o->route.rules[1].action, "reject");
  EXPECT_FALSE(o->route.final.has_value());
}

TEST(ProxyOptions, ConnectorDocumentReads) {
  auto o = readOptions(connector());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->log.level, "warn");
  const auto& in = std::get<SocksInboundOptions>(o->inbounds[0]);
  EXPECT_EQ(in.listenPort, 1080);
  const auto& out = std::get<VlessOutboundOptions>(o->outbounds[0]);
  EXPECT_EQ(out.tag, "relay");
  EXPECT_EQ(out.server, "127.0.0.1");
  EXPECT_EQ(out.serverPort, 443);
  EXPECT_EQ(out.uuid, test::kAliceId);
  EXPECT_TRUE(out.tls.enabled);
  EXPECT_EQ(out.tls.serverName, "relay.test");
  EXPECT_EQ(out.tls.certificate, testCerts().caPem);
  EXPECT_EQ(o->route.final, "relay");
}

TEST(ProxyOptions, DefaultsOfOptionalKeys) {
  auto o = readOptions(R"({"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":0}],
    "outbounds":[{"type":"direct"}],"route":{"rules":[{"port_range":["1:2"],"outbound":"x"}]}})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->log.level, "info");
  EXPECT_TRUE(o->log.timestamp);
  EXPECT_EQ(o->route.rules[0].action, "route");
  EXPECT_FALSE(o->route.final.has_value());
  auto empty = readOptions("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->inbounds.empty());
  auto off = readOptions(R"({"log":{"disabled":true,"level":"warning"}})");
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_TRUE(off->log.disabled);
  EXPECT_EQ(off->log.level, "warn");
}

// A user's bounds read as written; a user without them has none, as documents had before them.
TEST(ProxyOptions, AUsersBoundsReadAndTheirAbsenceMeansNone) {
  const std::string bounded = edit(relay(), R"({"name":"bob",)",
                                   R"({"name":"bob","enabled":false,"expires":1767225600,"quota":107374182400,"rate":1250000,)");
  auto o = readOptions(bounded);
  ASSERT_TRUE(o) << o.error().text();
  const auto& users = std::get<VlessInboundOptions>(o->inbounds[0]).users;
  EXPECT_EQ(users[0].bounds, UserBounds{});
  EXPECT_EQ(users[1].bounds, (UserBounds{false, 1767225600, 107374182400u, 1250000u}));
  auto plain = readOptions(relay());
  ASSERT_TRUE(plain) << plain.error().text();
  for (const auto& user : std::get<VlessInboundOptions>(plain->inbounds[0]).users) EXPECT_EQ(user.bounds, UserBounds{}) << user.name;
}

TEST(ProxyOptions, RefusalsNameThePath) {
  struct Case {
    std::string document, error;
  };
  const std::string r = relay();
  const std::string c = connector();
  const std::vector<Case> cases = {
      {"[]", "document: must be an object"},
      {"{", "document: "},
      {edit(r, R"("route")", R"("dns":{},"route")"), "dns: unknown key"},
      {edit(r, R"("timestamp":true)", R"("timestamp":true,"output":"x")"), "log.output: unknown key"},
      {edit(r, R"("level":"")", R"("level":"loud")"), "log.level: unknown level \"loud\""},
      {edit(r, R"("level":"")", R"("level":1)"), "log.level: must be a string"},
      {edit(r, R"("timestamp":true)", R"("timestamp":"yes")"), "log.timestamp: must be true or false"},
      {edit(r, R"("tag":"proxy")", R"("tag":"proxy","sniff":true)"), "inbounds[0].sniff: unknown key"},
      {edit(r, R"("type":"vless")", R"("type":"trojan")"), "inbounds[0].type: unknown type \"trojan\""},
      {edit(r, R"("type":"vless",)", ""), "inbounds[0].type: missing"},
      {edit(r, R"("listen_port":443)", R"("listen_port":"443")"), "inbounds[0].listen_port: must be an integer from 0 to 65535"},
      {edit(r, R"("listen_port":443)", R"("listen_port":65536)"), "inbounds[0].listen_port: must be an integer from 0 to 65535"},
      {edit(r, R"("listen_port":443)", R"("listen_port":44.5)"), "inbounds[0].listen_port: must be an integer from 0 to 65535"},
      {edit(r, R"("listen":"127.0.0.1",)", ""), "inbounds[0].listen: missing"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","flow":"",)"), "inbounds[0].users[1].flow: unknown key"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","quota_reset_day":1,)"), "inbounds[0].users[1].quota_reset_day: unknown key"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","enabled":"no",)"), "inbounds[0].users[1].enabled: must be true or false"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","expires":-1,)"), "inbounds[0].users[1].expires: must be an integer from 0 to 253402300799"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","expires":"2027-01-01",)"), "inbounds[0].users[1].expires: must be an integer"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","quota":-5,)"), "inbounds[0].users[1].quota: must be an integer from 0 to"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","quota":1.5,)"), "inbounds[0].users[1].quota: must be an integer"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","rate":0,)"), "inbounds[0].users[1].rate: must be an integer from 1 to 1099511627776"},
      {edit(r, R"({"name":"bob",)", R"({"name":"bob","rate":null,)"), "inbounds[0].users[1].rate: must be an integer"},
      {R"({"inbounds":[{"type":"vless","listen":"::","listen_port":1,"users":{}}]})", "inbounds[0].users: must be a list"},
      {edit(r, R"("enabled":true,)", R"("enabled":true,"alpn":["h2"],)"), "inbounds[0].tls.alpn: unknown key"},
      {edit(r, R"("type":"direct")", R"("type":"block")"), "outbounds[0].type: unknown type \"block\""},
      {edit(r, R"("tag":"direct"})", R"("tag":"direct","domain_strategy":"x"})"), "outbounds[0].domain_strategy: unknown key"},
      {edit(r, R"("rules":[)", R"("rules":[{"domain":["x"],"outbound":"direct"},)"), "route.rules[0].domain: unknown key"},
      {edit(r, R"("port":[7000])", R"("port":["7000"])"), "route.rules[0].port[0]: must be an integer from 0 to 65535"},
      {edit(r, R"("ip_cidr":["127.0.0.1/32"])", R"("ip_cidr":"127.0.0.1/32")"), "route.rules[0].ip_cidr: must be a list"},
      {edit(r, R"({"action":"reject"})", R"({"action":"hijack"})"), "route.rules[1].action: unknown action \"hijack\""},
      {edit(r, R"("action":"route","outbound":"direct",)", R"("action":"route",)"), "route.rules[0].outbound: missing"},
      {edit(r, R"({"action":"reject"})", R"({"action":"reject","outbound":"direct"})"), "route.rules[1].outbound: not allowed with action \"reject\""},
      {edit(c, R"("final":"relay")", R"("final":"relay","auto_detect_interface":true)"), "route.auto_detect_interface: unknown key"},
      {edit(c, R"("final":"relay")", R"("final":1)"), "route.final: must be a string"},
      {edit(c, R"("uuid":)", R"("flow":"x","uuid":)"), "outbounds[0].flow: unknown key"},
      {edit(c, R"("server":"127.0.0.1",)", ""), "outbounds[0].server: missing"},
      {edit(c, R"("server_port":443)", R"("server_port":0)"), "outbounds[0].server_port: must be an integer from 1 to 65535"},
      {edit(c, R"("enabled":true,)", R"("enabled":true,"insecure":true,)"), "outbounds[0].tls.insecure: unknown key"},
      {edit(c, R"("enabled":true,)", R"("enabled":"true",)"), "outbounds[0].tls.enabled: must be true or false"},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.document.empty()) << "edit did not apply for: " << k.error;
    auto o = readOptions(k.document);
    ASSERT_FALSE(o) << k.error;
    EXPECT_EQ(o.error().text().rfind(k.error, 0), 0u) << "got: " << o.error().text() << "\nwanted: " << k.error;
  }
}

TEST(ProxyEngineCreate, RenderedDocumentsCreateAndCloseWithoutStarting) {
  for (const std::string& document : {relay(), connector(), connectorDocument(1080, 443, test::kAliceId, "")}) {
    auto o = readOptions(document);
    ASSERT_TRUE(o) << o.error().text();
    o->log.disabled = true;
    auto engine = Engine::create(std::move(*o));
    ASSERT_TRUE(engine) << engine.error().text();
    EXPECT_FALSE((*engine)->boundPort("proxy").has_value());
    (*engine)->close();
    (*engine)->close();  // a second close is harmless
  }
}

// Every form of user id the store accepts as typed.
TEST(ProxyEngineCreate, AcceptsEveryUserIdForm) {
  const std::string plain = test::kBobId;
  std::string bare = plain;
  std::erase(bare, '-');
  for (const std::string& id : {plain, bare, "{" + plain + "}", "urn:uuid:" + plain, std::string("0A1B2C3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3")}) {
    auto o = readOptions(edit(relay(), test::kBobId, id));
    ASSERT_TRUE(o) << o.error().text();
    auto engine = Engine::create(std::move(*o));
    EXPECT_TRUE(engine) << id << ": " << engine.error().text();
  }
}

TEST(ProxyEngineCreate, Refusals) {
  struct Case {
    std::string document, error;
  };
  const auto& certs = testCerts();
  const std::string r = relay();
  const std::string c = connector();
  const std::string reject = R"({"action":"reject"})";
  const std::vector<Case> cases = {
      {relayDocument(certs.notACert, certs.serverKey, 443), "inbounds[0].tls.certificate_path: cannot load certificate chain"},
      {relayDocument(certs.serverCert + ".missing", certs.serverKey, 443), "inbounds[0].tls.certificate_path: cannot load certificate chain"},
      {relayDocument(certs.serverCert, certs.otherKey, 443), "inbounds[0].tls.key_path: private key does not match the certificate"},
      {relayDocument(certs.serverCert, certs.otherTypeKey, 443), "inbounds[0].tls.key_path: private key does not match the certificate"},
      {relayDocument(certs.serverCert, certs.serverCert, 443), "inbounds[0].tls.key_path: cannot load private key"},
      {edit(r, test::kBobId, "0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2"), "inbounds[0].users[1].uuid: invalid user id"},
      {edit(r, test::kBobId, "0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2dz"), "inbounds[0].users[1].uuid: invalid user id"},
      {edit(c, test::kAliceId, ""), "outbounds[0].uuid: invalid user id"},
      {edit(r, R"("listen":"127.0.0.1")", R"("listen":"localhost")"), "inbounds[0].listen: invalid address \"localhost\""},
      {edit(r, R"("listen":"127.0.0.1")", R"("listen":"127.0.0.01")"), "inbounds[0].listen: invalid address"},
      {edit(c, R"("server":"127.0.0.1")", R"("server":"relay test")"), "outbounds[0].server: invalid address"},
      {connectorDocument(1080, 443, test::kAliceId, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "outbounds[0].tls.certificate: no PEM certificate"},
      {connectorDocument(1080, 443, test::kAliceId, "not pem"), "outbounds[0].tls.certificate: no PEM certificate"},
      {edit(c, R"("inbounds":[)", R"("inbounds":[{"type":"socks","tag":"socks","listen":"::1","listen_port":1081},)"),
       "inbounds[1].tag: duplicate tag \"socks\""},
      {edit(r, R"("outbounds":[)", R"("outbounds":[{"type":"direct","tag":"direct"},)"), "outbounds[1].tag: duplicate tag \"direct\""},
      {edit(r, R"("outbound":"direct")", R"("outbound":"relay")"), "route.rules[0].outbound: unknown outbound \"relay\""},
      {edit(c, R"("final":"relay")", R"("final":"direct")"), "route.final: unknown outbound \"direct\""},
      {edit(r, R"("127.0.0.1/32")", R"("127.0.0.1/33")"), "route.rules[0].ip_cidr[0]: invalid"},
      {edit(r, R"("127.0.0.1/32")", R"("127.0.0.1/32","localhost")"), "route.rules[0].ip_cidr[1]: invalid"},
      {relayDocument(certs.serverCert, certs.serverKey, 443, R"({"port_range":["18000-18999"],"outbound":"direct"})"),
       "route.rules[0].port_range[0]: invalid"},
      {relayDocument(certs.serverCert, certs.serverKey, 443, R"({"port_range":["1:2","9:8"],"outbound":"direct"})"),
       "route.rules[0].port_range[1]: invalid"},
      {relayDocument(certs.serverCert, certs.serverKey, 443, R"({"port_range":["1:65536"],"outbound":"direct"})"),
       "route.rules[0].port_range[0]: invalid"},
      {relayDocument(certs.serverCert, certs.serverKey, 443, R"({"port_range":[":80"],"outbound":"direct"})"),
       "route.rules[0].port_range[0]: invalid"},
      // A port is at most five digits, as everywhere else a port is read.
      {relayDocument(certs.serverCert, certs.serverKey, 443, R"({"port_range":["0000080:90"],"outbound":"direct"})"),
       "route.rules[0].port_range[0]: invalid"},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.document.empty()) << "edit did not apply for: " << k.error;
    auto o = readOptions(k.document);
    ASSERT_TRUE(o) << k.error << ": read: " << o.error().text();
    auto engine = Engine::create(std::move(*o));
    ASSERT_FALSE(engine) << k.error;
    EXPECT_EQ(engine.error().text().rfind(k.error, 0), 0u) << "got: " << engine.error().text() << "\nwanted: " << k.error;
    EXPECT_EQ(engine.error().text().find(test::kAliceId), std::string::npos);
  }
}

// Creation opens no port, so it succeeds while another holds the port; start then names it.
TEST(ProxyEngineCreate, CreateOpensNoPortAndStartNamesABusyAddress) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = holder.local_endpoint().port();
  auto o = readOptions(connectorDocument(port, 443, test::kAliceId, ""));
  ASSERT_TRUE(o) << o.error().text();
  o->log.disabled = true;
  auto engine = Engine::create(std::move(*o));
  ASSERT_TRUE(engine) << engine.error().text();
  auto started = (*engine)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "inbounds[0]: listen 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_FALSE((*engine)->boundPort("socks").has_value());
  (*engine)->close();
}

// The reactors of one engine share its port; a second engine on the same port is refused, however
// many reactors either has, instead of joining it and taking some of its connections.
TEST(ProxyEngineCreate, ASecondEngineOnTheSamePortIsRefused) {
  auto first = readOptions(connectorDocument(0, 443, test::kAliceId, ""));
  ASSERT_TRUE(first) << first.error().text();
  first->log.disabled = true;
  first->threads = 2;
  auto running = Engine::create(std::move(*first));
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE((*running)->start());
  auto port = (*running)->boundPort("socks");
  ASSERT_TRUE(port.has_value());

  for (unsigned threads : {1u, 2u}) {
    auto second = readOptions(connectorDocument(*port, 443, test::kAliceId, ""));
    ASSERT_TRUE(second) << second.error().text();
    second->log.disabled = true;
    second->threads = threads;
    auto engine = Engine::create(std::move(*second));
    ASSERT_TRUE(engine) << engine.error().text();
    auto started = (*engine)->start();
    ASSERT_FALSE(started) << threads;
    EXPECT_EQ(started.error().text(), "inbounds[0]: listen 127.0.0.1:" + std::to_string(*port) + ": Address already in use");
    (*engine)->close();
  }
  (*running)->close();
}

}  // namespace
}  // namespace tavrin::proxy
