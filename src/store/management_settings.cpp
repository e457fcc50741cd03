/*
 * Turns a management object into plain values for the program that serves it. Only the listen
 * address and the saved port can refuse; the other fields fall back to off or empty.
 */
#include "store/management_settings.hpp"

#include "core/checks.hpp"
#include "store/management.hpp"
#include "store/store.hpp"

namespace tavrin {
namespace {

Result<IPEndpoint> listenOf(const json::Value& management, ListenPort choice) {
  const json::Value* listen = management.find("listen");
  auto address = ipAddressOf(listen);
  if (!address) return failConfig("invalidListen", "管理监听地址须为明确的 IP。", 400);
  // Port 0 stands for `any`, and the saved port is then not even read, so a bad one does no harm.
  IPEndpoint endpoint{*listen->string(), std::move(*address), 0};
  if (choice == ListenPort::saved) {
    auto saved = port(management.find("port"));
    if (!saved) return fail(saved.error());
    endpoint.port = *saved;
  }
  return endpoint;
}

std::optional<ManagementSettings::TLSFiles> tlsFilesOf(const Store& store, const json::Value& management) {
  auto certificate = store.tls().path(management.find("certificateFile"));
  auto key = store.tls().path(management.find("keyFile"));
  // Both paths or none: one unusable file leaves `https` on with no tlsFiles.
  if (!certificate || !key) return std::nullopt;
  return ManagementSettings::TLSFiles{std::move(*certificate), std::move(*key)};
}

}  // namespace

Result<ManagementSettings> readManagementSettings(const Store& store, json::Object management, ListenPort port) {
  // The fields below are read through pointers into this value, so it must live until the settings
  // have their own copies.
  const json::Value value(std::move(management));
  auto listen = listenOf(value, port);
  if (!listen) return fail(listen.error());
  ManagementSettings settings;
  settings.listen = std::move(*listen);
  const json::Value* https = value.find("https");
  settings.https = https != nullptr && https->boolean() != nullptr && *https->boolean();
  if (settings.https) settings.tlsFiles = tlsFilesOf(store, value);
  settings.frontend = frontendEndpoint(&value);
  if (const json::Value* hosts = value.find("allowedHosts"); hosts != nullptr && hosts->isArray()) {
    for (const json::Value& host : *hosts->array()) {
      // Entries that are not text are skipped, not refused.
      if (host.isString()) settings.allowedHosts.push_back(*host.string());
    }
  }
  settings.object = *value.object();
  return settings;
}

}  // namespace tavrin
