#include "manager/answers.hpp"

#include "manager/i18n/localize.hpp"

namespace tavrin {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

}  // namespace

Response send(int status, std::string body, std::string_view contentType, const HeaderList& extra) {
  Response out;
  out.setHeader("Content-Type", std::string(contentType));
  out.setHeader("Content-Length", std::to_string(body.size()));
  out.setHeader("Cache-Control", "no-store");
  out.setHeader("X-Content-Type-Options", "nosniff");
  out.setHeader("Referrer-Policy", "no-referrer");
  out.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
  for (const auto& [name, value] : extra) out.setHeader(name, value);
  out.status = status;
  out.body = std::move(body);
  return out;
}

Response reply(const LocaleWriter& writer, int status, const json::Value& value, const HeaderList& extra) {
  auto encoded = encodeCompact(value, true);
  // Every value the routes build encodes; one that does not is a fault of ours, answered as one.
  if (!encoded) {
    return replyError(writer, "operationFailed", "操作失败；请检查本机组件状态。机密未写入日志。", 500);
  }
  std::string body = writer.english ? localizeJSON(writer.catalog, *encoded) : std::move(*encoded);
  return send(status, std::move(body), "application/json; charset=utf-8", extra);
}

Response replyError(const LocaleWriter& writer, std::string code, std::string message, int status) {
  return reply(writer, status, json::Object{{"error", std::move(code)}, {"message", std::move(message)}});
}

Response replyError(const LocaleWriter& writer, const Error& error) {
  if (const ConfigError* coded = error.configError()) {
    return replyError(writer, coded->Code, coded->Message, coded->Status);
  }
  return replyError(writer, "invalidRequest", "操作失败，请检查配置和服务权限；原文件未被默认值覆盖。", 400);
}

}  // namespace tavrin
