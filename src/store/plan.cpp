// Turning a configuration document into the plan the engines run.
#include <string>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "render/engine_documents.hpp"
#include "render/plan_check.hpp"
#include "store/store.hpp"

namespace tavrin {
namespace {

std::string hostPort(const std::string& host, std::int64_t port) {
  bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Result<tavrin::Plan> Store::plan(const json::Value& document, const json::Object& secrets) const {
  if (auto valid = revisions_.validate(document, secrets); !valid) return fail(valid.error());
  const std::string* level = textAt(&document, {"log", "level"});

  tavrin::Plan plan;
  plan.Role = roleName(dir_.role);
  plan.Revision = document.find("revision") ? *document.find("revision") : json::Value();
  plan.LogLevel = level ? *level : "";
  plan.setSecrets(secrets);

  Result<EngineDocuments> documents;
  TLSPathOf tlsPathOf = [this](const json::Value* field) { return tls_.path(field); };
  const json::Value* inbound = at(&document, {"singBox", "inbound"});
  if (dir_.role == Role::relay) {
    documents = renderRelay(tlsPathOf, document, secrets);
    const std::string* listen = textAt(inbound, {"listen"});
    auto listenPort = port(at(inbound, {"listen_port"}));
    plan.ProxyAddress = hostPort(listen ? *listen : "", listenPort.value_or(0));
    const std::string* name = textAt(inbound, {"tls", "server_name"});
    plan.ServerName = name ? *name : "";
  } else {
    documents = renderHome(tlsPathOf, document, secrets);
    plan.SocksPort = port(at(inbound, {"listen_port"})).value_or(0);
  }
  if (!documents) return fail(documents.error());

  auto singBox = encodeCompact(json::Value(std::move(documents->proxy)), false);
  if (!singBox) return fail(singBox.error());
  plan.SingBox = std::move(*singBox);
  auto frp = encodeCompact(json::Value(std::move(documents->forward)), false);
  if (!frp) return fail(frp.error());
  plan.FRP = std::move(*frp);

  if (auto checked = checkPlan(plan); !checked) return fail(checked.error());
  return plan;
}

}  // namespace tavrin
