// The route table of the manager: after the guards, each route picks its store operation, fills in
// the defaults of absent body keys and shapes the answer.
#include <algorithm>
#include <exception>

#include "manager/guards.hpp"
#include "manager/localize.hpp"
#include "manager/manager_handler.hpp"
#include "manager/static_assets.hpp"

namespace tavrin {
namespace {

constexpr std::string_view kJSONScript = "text/javascript; charset=utf-8";

// An absent body key is passed on as null.
json::Value field(const json::Object& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() ? json::Value() : it->second;
}

// `secrets` alone defaults to an empty object.
json::Value secretsField(const json::Object& body) {
  auto it = body.find("secrets");
  return it == body.end() ? json::Value(json::Object{}) : it->second;
}

}  // namespace

ManagerHandler::ManagerHandler(Store& store, json::Value management, MessageCatalog catalog, std::string i18nScript,
                               Clock now, std::string version)
    : store_(store),
      management_(std::move(management)),
      savedManagementBasis_(jsonText(management_)),
      admin_(store.dir().path, now),
      catalog_(std::move(catalog)),
      now_(std::move(now)),
      version_(std::move(version)) {
  fixed_.push_back({"/i18n.js", send(200, std::move(i18nScript), kJSONScript)});
  for (const StaticAsset& asset : staticAssets()) {
    fixed_.push_back({asset.target, send(200, std::string(asset.bytes), asset.contentType)});
  }
}

void ManagerHandler::setListener(std::string scheme, std::int64_t port) {
  scheme_ = std::move(scheme);
  port_ = port;
  origins_ = allowedOrigins();
}

Response ManagerHandler::serveHTTP(const Request& request) {
  const LocaleWriter writer{catalog_, prefersEnglish(request.header("Accept-Language").value_or(""))};
  try {
    Result<Response> answer;
    if (request.method == "GET" || request.method == "POST") {
      answer = handle(writer, request, request.method == "POST");
    } else if (request.method == "OPTIONS") {
      return replyError(writer, "originDenied", "不允许跨域访问。", 403);
    } else {
      return replyError(writer, "methodNotAllowed", "不支持的请求方法。", 405);
    }
    if (!answer) return replyError(writer, answer.error());
    return std::move(*answer);
  } catch (const std::exception&) {
    return replyError(writer, "operationFailed", "操作失败；请检查本机组件状态。机密未写入日志。", 500);
  }
}

const FixedAnswer* ManagerHandler::fixedAt(std::string_view target) const {
  auto it = std::ranges::find(fixed_, target, &FixedAnswer::target);
  return it == fixed_.end() ? nullptr : &*it;
}

const FixedAnswer* ManagerHandler::fixedAnswer(const Request& request) const {
  if (request.method != "GET") return nullptr;
  const FixedAnswer* fixed = fixedAt(request.target);
  if (fixed == nullptr || !checkOrigin(request, false)) return nullptr;
  return fixed;
}

Result<Response> ManagerHandler::handle(const LocaleWriter& writer, const Request& request, bool isPost) {
  if (auto allowed = checkOrigin(request, isPost); !allowed) return fail(allowed.error());
  const std::string& target = request.target;
  if (!isPost) {
    if (const FixedAnswer* fixed = fixedAt(target)) return fixed->answer;
  }
  json::Object body;
  if (isPost) {
    auto read = readBody(request);
    if (!read) return fail(read.error());
    body = std::move(*read);
    if (target == "/api/desktop/control") return desktopControl(writer, request, body);
    if (target == "/api/desktop/open") return desktopOpen(writer, request, body);
    if (target == "/api/desktop/login") return desktopLogin(writer, request, body);
    if (target == "/api/login") return signIn(writer, request, body);
  }
  auto session = authenticate(request, isPost);
  if (!session) return fail(session.error());
  if (target == "/api/desktop" || target.starts_with("/api/desktop/")) return desktopRequest(writer, request, isPost);
  return route(writer, request, isPost, body, *session);
}

std::string ManagerHandler::sessionCookie(const std::string& id) const {
  std::string cookie = "tvn_admin=" + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800";
  if (scheme_ == "https") cookie += "; Secure";
  return cookie;
}

json::Object ManagerHandler::sessionAnswer(const std::string& csrf) const {
  return json::Object{{"csrfToken", csrf}, {"needsPassword", needsPassword()}, {"role", roleName(store_.dir().role)}};
}

Result<Response> ManagerHandler::signIn(const LocaleWriter& writer, const Request& request, const json::Object& body) {
  auto token = admin_.authenticate(field(body, "password"), request.peerHost);
  if (!token) return fail(token.error());
  return reply(writer, 200, sessionAnswer(token->csrf), {{"Set-Cookie", sessionCookie(token->id)}});
}

void ManagerHandler::compareSavedManagementWith(const json::Value& management) {
  savedManagementBasis_ = jsonText(management);
}

bool ManagerHandler::managementDiffers(const json::Object& document) const {
  auto it = document.find("management");
  return jsonText(it == document.end() ? json::Value() : it->second) != savedManagementBasis_;
}

Result<bool> ManagerHandler::managementChanged() const {
  auto loaded = store_.revisions().load();
  if (!loaded) return fail(loaded.error());
  return managementDiffers(*loaded);
}

// One read of the saved document serves both the status and the management comparison.
Result<Response> ManagerHandler::status(const LocaleWriter& writer) {
  auto document = store_.revisions().load();
  if (!document) return fail(document.error());
  auto status = store_.runState().status(*document);
  if (!status) return fail(status.error());
  (*status)["managementRestartRequired"] = managementDiffers(*document);
  return reply(writer, 200, *status);
}

Result<Response> ManagerHandler::apply(const LocaleWriter& writer, const json::Object& body) {
  auto changed = managementChanged();
  if (!changed) return fail(changed.error());
  if (*changed) {
    return failConfig("managementRestartRequired",
                      "管理入口变化需要先保存，再在本机重启管理服务后应用。当前运行修订保持不变。", 409);
  }
  Controller* controller = store_.runState().controller();
  if (controller == nullptr) return failConfig("applyFailed", "运行组件不可用。", 409);
  auto applied = store_.apply(field(body, "expectedRevision"), *controller);
  if (!applied) return fail(applied.error());
  return reply(writer, 200, *applied);
}

Result<Response> ManagerHandler::route(const LocaleWriter& writer, const Request& request, bool isPost,
                                       const json::Object& body, const SessionAuth& session) {
  const std::string& target = request.target;
  auto withMessage = [&](Result<json::Object> config, std::string_view message) -> Result<Response> {
    if (!config) return fail(config.error());
    return reply(writer, 200, json::Object{{"config", std::move(*config)}, {"message", std::string(message)}});
  };
  auto unchanged = [&](Result<json::Object> answer) -> Result<Response> {
    if (!answer) return fail(answer.error());
    return reply(writer, 200, *answer);
  };
  if (!isPost) {
    if (target == "/api/session") return reply(writer, 200, sessionAnswer(session.csrf));
    if (target == "/api/config" || target == "/api/export") {
      auto config = store_.revisions().load();
      if (!config) return fail(config.error());
      json::Array files;
      for (std::string& file : store_.tls().files()) files.emplace_back(std::move(file));
      return reply(
          writer, 200,
          json::Object{
              {"config", std::move(*config)}, {"role", roleName(store_.dir().role)}, {"tlsFiles", std::move(files)}});
    }
    if (target == "/api/recovery") return unchanged(store_.recovery().recoveryInfo());
    if (target == "/api/status") return status(writer);
  } else {
    if (target == "/api/password") {
      if (auto set = admin_.setPassword(field(body, "password")); !set) return fail(set.error());
      return reply(writer, 200,
                   json::Object{{"message", "管理员密码已设置，所有会话已退出。请重新登录。"}});
    }
    if (target == "/api/logout") {
      admin_.logout(session.id);
      return reply(writer, 200, json::Object{},
                   {{"Set-Cookie", "tvn_admin=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"}});
    }
    if (target == "/api/recover") {
      return withMessage(store_.recovery().recover(field(body, "fileHash")),
                         "原文件已另存保留，备份已恢复为新修订，尚未应用。");
    }
    if (target == "/api/tls") {
      const json::Value kind = field(body, "kind");
      const json::Value content = field(body, "content");
      auto file = store_.tls().import(&kind, &content);
      if (!file) return fail(file.error());
      return reply(writer, 200, json::Object{{"file", std::move(*file)}});
    }
    if (target == "/api/validate") {
      auto prepared = store_.revisions().prepare(field(body, "config"), secretsField(body));
      if (!prepared) return fail(prepared.error());
      auto revision = prepared->draft.find("revision");
      return reply(writer, 200,
                   json::Object{{"draftRevision", revision == prepared->draft.end() ? json::Value() : revision->second},
                                {"valid", true}});
    }
    if (target == "/api/test") return unchanged(store_.test(field(body, "config"), secretsField(body)));
    if (target == "/api/save") {
      return withMessage(
          store_.revisions().save(field(body, "config"), field(body, "expectedRevision"), secretsField(body)),
          "配置已保存，尚未应用。");
    }
    if (target == "/api/apply") return apply(writer, body);
    if (target == "/api/restore") {
      return withMessage(store_.recovery().restore(field(body, "expectedRevision")),
                         "旧配置已保存为新修订，尚未应用。");
    }
  }
  return failConfig("notFound", "接口不存在。", 404);
}

}  // namespace tavrin
