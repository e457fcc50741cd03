#include "support/v2ray.hpp"

#include <unistd.h>

#include "core/json.hpp"
#include "support/loopback.hpp"

namespace tavrin::test {
namespace {

using json::Array;
using json::Object;

// Errors only, and no line per connection: the peer's output stays short and costs nothing.
Object quietLog() { return Object{{"loglevel", "warning"}, {"access", "none"}}; }

Object tlsServerStream(const std::string& certFile, const std::string& keyFile) {
  return Object{{"network", "tcp"},
                {"security", "tls"},
                {"tlsSettings", Object{{"certificates", Array{Object{{"certificateFile", certFile}, {"keyFile", keyFile}}}}}}};
}

Object tlsClientStream(const VlessServerAddress& server) {
  return Object{{"network", "tcp"},
                {"security", "tls"},
                {"tlsSettings", Object{{"serverName", server.serverName},
                                       {"allowInsecure", false},
                                       {"disableSystemRoot", true},
                                       {"certificates", Array{Object{{"usage", "verify"}, {"certificateFile", server.caFile}}}}}}};
}

std::string configText(const Object& config) { return encodeCompact(json::Value(config), false).value(); }

}  // namespace

std::string v2rayBinary() {
  for (const char* path : {"/usr/bin/v2ray", "/usr/local/bin/v2ray"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

V2Ray::V2Ray(const std::string& config, int readyPort) {
  std::string file = dir_ / "config.json";
  writeFile(file, config);
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{v2rayBinary(), "-config", file}, dir_ / "output.log");
  // Bounded: 30 s, and no longer once the program has ended. A loaded machine has been seen to
  // take more than 10 s to start it beside the rest of the suite.
  for (int i = 0; i < 300 && !ready_ && process_->running(); ++i) ready_ = waitForPort(readyPort, 100);
}

std::string V2Ray::output() const { return readFile(dir_ / "output.log"); }

std::unique_ptr<V2Ray> startV2RayClient(int socksPort, const VlessServerAddress& server, int muxConcurrency) {
  Object inbound{{"protocol", "socks"},
                 {"listen", "127.0.0.1"},
                 {"port", socksPort},
                 {"settings", Object{{"auth", "noauth"}, {"udp", false}}}};
  Object user{{"id", server.userId}, {"encryption", "none"}};
  Object outbound{{"protocol", "vless"},
                  {"settings", Object{{"vnext", Array{Object{{"address", server.address}, {"port", server.port}, {"users", Array{user}}}}}}},
                  {"streamSettings", tlsClientStream(server)}};
  if (muxConcurrency > 0) outbound.emplace("mux", Object{{"enabled", true}, {"concurrency", muxConcurrency}});
  Object config{{"log", quietLog()}, {"inbounds", Array{inbound}}, {"outbounds", Array{outbound}}};
  return std::make_unique<V2Ray>(configText(config), socksPort);
}

std::unique_ptr<V2Ray> startV2RayServer(int port, const std::string& userId, const std::string& certFile,
                                        const std::string& keyFile) {
  Object inbound{{"protocol", "vless"},
                 {"listen", "127.0.0.1"},
                 {"port", port},
                 {"settings", Object{{"clients", Array{Object{{"id", userId}}}}, {"decryption", "none"}}},
                 {"streamSettings", tlsServerStream(certFile, keyFile)}};
  Object outbound{{"protocol", "freedom"}};
  Object config{{"log", quietLog()}, {"inbounds", Array{inbound}}, {"outbounds", Array{outbound}}};
  return std::make_unique<V2Ray>(configText(config), port);
}

}  // namespace tavrin::test
