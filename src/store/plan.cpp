// Turning a configuration document into the plan the engines run.
#include <string>

#include "core/doc_path.hpp"
#include "render/engine_documents.hpp"
#include "store/store.hpp"

namespace tavrin {

Result<tavrin::Plan> Store::plan(const json::Value& document, const json::Object& secrets) const {
  if (auto valid = revisions_.validate(document, secrets); !valid) return fail(valid.error());
  const std::string* level = textAt(&document, {"log", "level"});

  tavrin::Plan plan;
  plan.role = dir_.role;
  plan.revision = document.find("revision") ? *document.find("revision") : json::Value();
  plan.logLevel = level ? *level : "";
  plan.setSecrets(secrets);

  TLSPathOf tlsPathOf = [this](const json::Value* field) { return tls_.path(field); };
  Result<EngineDocuments> documents = dir_.role == Role::relay ? renderRelay(tlsPathOf, document, secrets)
                                                               : renderHome(tlsPathOf, document, secrets);
  if (!documents) return fail(documents.error());

  auto singBox = encodeCompact(json::Value(std::move(documents->proxy)), false);
  if (!singBox) return fail(singBox.error());
  plan.singBox = std::move(*singBox);
  auto frp = encodeCompact(json::Value(std::move(documents->forward)), false);
  if (!frp) return fail(frp.error());
  plan.frp = std::move(*frp);

  // The proxy address, server name and SOCKS port come from these options too.
  if (auto checked = engines_(plan); !checked) return fail(checked.error());
  return plan;
}

}  // namespace tavrin
