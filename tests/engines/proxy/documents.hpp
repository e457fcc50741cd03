// Engine documents for the tests, shaped as the relay and the connector render them.
#pragma once

#include <string>

#include "support/test_certs.hpp"

namespace tavrin::proxy::test {

using tavrin::test::testCerts;

inline constexpr const char* kAliceId = "6f1c2d3e-4a5b-4c6d-8e7f-8091a2b3c4d5";
inline constexpr const char* kBobId = "0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3";

// Relay: a VLESS inbound with users alice and bob on port `port`, per-user rules, a final reject.
std::string relayDocument(const std::string& certPath, const std::string& keyPath, int port = 0,
                          const std::string& rules = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[7000]})");

// Connector: a SOCKS inbound on 127.0.0.1:`socksPort`, a VLESS outbound to 127.0.0.1:`serverPort`.
std::string connectorDocument(int socksPort, int serverPort, const std::string& uuid, const std::string& certificatePem,
                              const std::string& serverName = "relay.test");

// `text` with the first `from` replaced by `to`; an empty result when `from` is not there.
std::string edit(const std::string& text, const std::string& from, const std::string& to);

// A JSON string literal of `text`.
std::string quoted(const std::string& text);

}  // namespace tavrin::proxy::test
