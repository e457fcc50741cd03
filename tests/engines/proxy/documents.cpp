/*
 * Assembles engine configurations as JSON text, joining raw string pieces with the caller's
 * values. Paths and PEM text go through `quoted`, while `rules` is spliced in as it stands; `edit`
 * then varies a finished document by plain text search, so `from` must match the spacing written
 * here.
 */
#include "engines/proxy/documents.hpp"

#include "core/json.hpp"

namespace tavrin::proxy::test {

std::string quoted(const std::string& text) { return encodeCompact(json::Value(text), false).value(); }

std::string relayDocument(const std::string& certPath, const std::string& keyPath, int port, const std::string& rules) {
  // With no rules the final reject stands alone in the list, where a leading comma would be
  // invalid JSON.
  std::string sep = rules.empty() ? "" : ",";
  return R"({"log":{"level":"","timestamp":true},
  "inbounds":[{"type":"vless","tag":"proxy","listen":"127.0.0.1","listen_port":)" + std::to_string(port) + R"(,
    "users":[{"name":"alice","uuid":")" + kAliceId + R"("},{"name":"bob","uuid":")" + kBobId + R"("}],
    "tls":{"enabled":true,"server_name":"relay.test","certificate_path":)" + quoted(certPath) +
         R"(,"key_path":)" + quoted(keyPath) + R"(}}],
  "outbounds":[{"type":"direct","tag":"direct"}],
  "route":{"rules":[)" + rules + sep + R"({"action":"reject"}]}})";
}

std::string connectorDocument(int socksPort, int serverPort, const std::string& uuid, const std::string& certificatePem,
                              const std::string& serverName) {
  // An empty PEM leaves the field out altogether; otherwise quoting escapes the PEM's line breaks,
  // which a JSON string cannot hold raw.
  std::string certificate = certificatePem.empty() ? "" : R"(,"certificate":)" + quoted(certificatePem);
  return R"({"log":{"level":"warn","timestamp":true},
  "inbounds":[{"type":"socks","tag":"socks","listen":"127.0.0.1","listen_port":)" + std::to_string(socksPort) + R"(}],
  "outbounds":[{"type":"vless","tag":"relay","server":"127.0.0.1","server_port":)" + std::to_string(serverPort) +
         R"(,"uuid":)" + quoted(uuid) + R"(,"tls":{"enabled":true,"server_name":)" + quoted(serverName) + certificate + R"(}}],
  "route":{"final":"relay"}})";
}

std::string edit(const std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) return {};
  std::string out = text;
  // An empty `from` is found at 0, so `to` lands in front of the text.
  out.replace(at, from.size(), to);
  return out;
}

}  // namespace tavrin::proxy::test
