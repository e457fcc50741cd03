/*
 * Runs both the check and the render command on the saved configuration. The store yields the
 * document and the secrets, and the plan is derived from the two; any failure on the way ends the
 * command. After that the word decides: render writes the plan to a folder, any other word reports
 * that the checks passed and warns about the proxy's certificate.
 */
#include "cli/check_render.hpp"

#include <iostream>

#include "cli/flags.hpp"
#include "cli/pair/proxy_certificate_warnings.hpp"
#include "core/component.hpp"
#include "core/read_file.hpp"
#include "core/path.hpp"
#include "engine_plan/open_store.hpp"
#include "engine_plan/plan_values.hpp"
#include "render/redact.hpp"
#include "render/rendered_output.hpp"

namespace tavrin::cli {

Result<void> checkRenderCommand(const Program& program, const std::string& word, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, word);
  std::string* output = flags->String("output", "generated", "render: output directory");
  parseOrExit(*flags, args);

  auto store = NewStore(*configDir, program.role);
  if (!store) return fail(store.error());
  auto document = (*store)->revisions().load();
  if (!document) return fail(document.error());
  auto secrets = (*store)->secrets().values();
  if (!secrets) return fail(secrets.error());
  auto plan = (*store)->plan(json::Value(*document), *secrets);
  // A configuration error goes to the user as it is. Other errors may quote secrets, so their text
  // is only logged in redacted form and a general message is returned.
  if (!plan) {
    if (plan.error().configError()) return fail(plan.error());
    logRedacted(plan.error().text(), *secrets);
    return failConfig("componentCheckFailed", "组件配置校验失败；请检查证书、凭据与内置组件配置。", 400);
  }

  // Points into the document, which must outlive it; a document without a revision shows an empty
  // one.
  const json::Value* revision = document->count("revision") ? &document->at("revision") : nullptr;
  const std::string revisionShown = revision ? jsonText(*revision) : "";
  if (word == "render") {
    // When the working directory cannot be named, the path stays as given (still relative to it).
    const std::string folder = absolutePath(*output).value_or(*output);
    if (auto written = writeRendered(*plan, folder); !written) return written;
    std::cout << "Rendered revision " << revisionShown << " to " << folder << " (files contain credentials)\n";
    return {};
  }
  std::cout << "Revision " << revisionShown << " passed " << componentKey(Component::proxy) << " and "
            << componentKey(forwardComponent(program.role)) << " checks.\n" << std::flush;
  // Warnings do not change the result, and a certificate file that cannot be read is passed on as
  // empty text.
  if (const std::string chain = proxyCertificatePath(*plan); !chain.empty()) {
    printWarnings(proxyCertificateWarnings(readFileBytes(chain).value_or(""), serverName(*plan),
                                           ": the connector takes it only when it trusts its CA (pair's --proxy-ca)"));
  }
  return {};
}

}  // namespace tavrin::cli
