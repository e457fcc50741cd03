// Turning a configuration document into the plan the engines run.
#include <string>
#include <variant>

#include "render/engine_documents.hpp"
#include "store/store.hpp"

namespace tavrin {
namespace {

Result<EngineDocuments> rendered(const RelayDocument& document) { return renderRelay(document); }
Result<EngineDocuments> rendered(const HomeDocument& document) { return renderHome(document); }

}  // namespace

Result<tavrin::Plan> Store::plan(const json::Value& document, const json::Object& secrets) const {
  auto read = revisions_.read(document, secrets);
  if (!read) return fail(read.error());
  return planOf(document, *read, secrets);
}

Result<tavrin::Plan> Store::planOf(const json::Value& document, const Revisions::RoleDocument& read,
                                   const json::Object& secrets) const {
  tavrin::Plan plan;
  plan.role = dir_.role;
  plan.revision = document.find("revision") ? *document.find("revision") : json::Value();
  plan.setSecrets(secrets);

  Result<EngineDocuments> documents = std::visit(
      [&plan](const auto& role) {
        plan.logLevel = role.logLevel;
        return rendered(role);
      },
      read);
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
