// The route table of the manager: after the guards, each route picks its store operation, fills in
// the defaults of absent body keys and shapes the answer.
#include <algorithm>
#include <exception>
#include <functional>
#include <type_traits>

#include "manager/guards.hpp"
#include "manager/i18n/localize.hpp"
#include "manager/manager_handler.hpp"
#include "manager/route_table.hpp"
#include "manager/page/static_assets.hpp"
#include "manager/metrics/traffic_answer.hpp"
#include "share/qr_code.hpp"
#include "share/relay_share.hpp"
#include "store/file_status.hpp"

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

Result<Response> withMessage(const LocaleWriter& writer, Result<json::Object> config, std::string_view message) {
  if (!config) return fail(config.error());
  return reply(writer, 200, json::Object{{"config", std::move(*config)}, {"message", std::string(message)}});
}

Result<Response> unchanged(const LocaleWriter& writer, Result<json::Object> answer) {
  if (!answer) return fail(answer.error());
  return reply(writer, 200, *answer);
}

}  // namespace

ManagerHandler::ManagerHandler(Store& store, ManagementSettings management, MessageCatalog catalog,
                               std::string i18nScript, Clock now, std::string version)
    : store_(store),
      management_(std::move(management)),
      savedManagementBasis_(jsonText(json::Value(management_.object))),
      admin_(store.dir().path, now),
      catalog_(std::move(catalog)),
      desktop_(store, admin_, std::move(now), std::move(version)),
      guards_(store, admin_, management_, desktop_) {
  fixed_.push_back({"/i18n.js", send(200, std::move(i18nScript), kJSONScript)});
  for (const StaticAsset& asset : staticAssets()) {
    fixed_.push_back({asset.target, send(200, std::string(asset.bytes), asset.contentType)});
  }
}

void ManagerHandler::setListener(std::string scheme, std::int64_t port) {
  scheme_ = std::move(scheme);
  port_ = port;
  guards_.setListener(scheme_, port_);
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
  if (fixed == nullptr || !guards_.checkOrigin(request, false)) return nullptr;
  return fixed;
}

template <auto member>
Result<Response> ManagerHandler::run(ManagerHandler& handler, const RouteCall& call) {
  if constexpr (std::is_invocable_v<decltype(member), ManagerHandler&, const RouteCall&>) {
    return std::invoke(member, handler, call);
  } else {
    return std::invoke(member, handler.desktop_, call);
  }
}

std::span<const Route> ManagerHandler::routes() {
  using H = ManagerHandler;
  static const std::vector<Route> table = [] {
    std::vector<Route> rows{
        {"GET", "/i18n.js", Match::exact, Lane::inline_, Access::open, &H::run<&H::fixedRoute>},
        {"POST", "/api/desktop/control", Match::exact, Lane::read, Access::localToken, &H::run<&DesktopEndpoints::control>},
        {"POST", "/api/desktop/open", Match::exact, Lane::read, Access::localToken, &H::run<&DesktopEndpoints::open>},
        {"POST", "/api/desktop/login", Match::exact, Lane::read, Access::localToken, &H::run<&H::desktopLogin>},
        {"POST", "/api/login", Match::exact, Lane::signIn, Access::open, &H::run<&H::signIn>},
        {"GET", "/api/desktop", Match::family, Lane::read, Access::session, &H::run<&DesktopEndpoints::request>},
        {"POST", "/api/desktop", Match::family, Lane::read, Access::session, &H::run<&DesktopEndpoints::request>},
        {"GET", "/api/session", Match::exact, Lane::read, Access::session, &H::run<&H::sessionRoute>},
        {"GET", "/api/config", Match::exact, Lane::read, Access::session, &H::run<&H::config>},
        {"GET", "/api/export", Match::exact, Lane::read, Access::session, &H::run<&H::config>},
        {"GET", "/api/recovery", Match::exact, Lane::read, Access::session, &H::run<&H::recovery>},
        {"GET", "/api/status", Match::exact, Lane::read, Access::session, &H::run<&H::status>},
        {"GET", "/api/traffic", Match::exact, Lane::read, Access::session, &H::run<&H::traffic>},
        {"POST", "/api/password", Match::exact, Lane::change, Access::session, &H::run<&H::password>},
        {"POST", "/api/logout", Match::exact, Lane::read, Access::session, &H::run<&H::logout>},
        {"POST", "/api/recover", Match::exact, Lane::change, Access::session, &H::run<&H::recover>},
        {"POST", "/api/tls", Match::exact, Lane::change, Access::session, &H::run<&H::importTLS>},
        {"POST", "/api/validate", Match::exact, Lane::read, Access::session, &H::run<&H::validate>},
        {"POST", "/api/test", Match::exact, Lane::change, Access::session, &H::run<&H::test>},
        {"POST", "/api/save", Match::exact, Lane::change, Access::session, &H::run<&H::save>},
        {"POST", "/api/apply", Match::exact, Lane::change, Access::session, &H::run<&H::apply>},
        {"POST", "/api/restore", Match::exact, Lane::change, Access::session, &H::run<&H::restore>},
        {"POST", "/api/share", Match::exact, Lane::read, Access::session, &H::run<&H::share>},
    };
    for (const StaticAsset& asset : staticAssets()) {
      rows.push_back({"GET", asset.target, Match::exact, Lane::inline_, Access::open, &H::run<&H::fixedRoute>});
    }
    return rows;
  }();
  return table;
}

Result<Response> ManagerHandler::handle(const LocaleWriter& writer, const Request& request, bool isPost) {
  if (auto allowed = guards_.checkOrigin(request, isPost); !allowed) return fail(allowed.error());
  json::Object body;
  if (isPost) {
    auto read = readBody(request);
    if (!read) return fail(read.error());
    body = std::move(*read);
  }
  const Route* route = findRoute(routes(), request.method, request.target);
  const Access access = route == nullptr ? Access::session : route->access;
  SessionAuth session;
  if (access == Access::session) {
    auto signedIn = guards_.authenticate(request, isPost);
    if (!signedIn) return fail(signedIn.error());
    session = std::move(*signedIn);
  } else if (access == Access::localToken) {
    if (auto local = desktop_.tokenGuard(request); !local) return fail(local.error());
  }
  if (route == nullptr) return failConfig("notFound", "接口不存在。", 404);
  return route->handler(*this, RouteCall{writer, request, body, session});
}

Result<Response> ManagerHandler::fixedRoute(const RouteCall& call) { return fixedAt(call.request.target)->answer; }

std::string ManagerHandler::sessionCookie(const std::string& id) const {
  std::string cookie = "tvn_admin=" + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800";
  if (scheme_ == "https") cookie += "; Secure";
  return cookie;
}

bool ManagerHandler::needsPassword() const { return !canExamine(admin_.file("admin.json")); }

json::Object ManagerHandler::sessionAnswer(const std::string& csrf) const {
  return json::Object{{"csrfToken", csrf}, {"needsPassword", needsPassword()}, {"role", roleName(store_.dir().role)}};
}

Result<void> ManagerHandler::prepareDesktop() {
  return desktop_.prepare(scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/desktop");
}

// The session a launch token is traded for is answered as a sign-in is.
Result<Response> ManagerHandler::desktopLogin(const RouteCall& call) {
  auto session = desktop_.login(call.body);
  if (!session) return fail(session.error());
  return reply(call.writer, 200, sessionAnswer(session->csrf), {{"Set-Cookie", sessionCookie(session->id)}});
}

Result<Response> ManagerHandler::signIn(const RouteCall& call) {
  auto token = admin_.authenticate(field(call.body, "password"), call.request.peerHost);
  if (!token) return fail(token.error());
  return reply(call.writer, 200, sessionAnswer(token->csrf), {{"Set-Cookie", sessionCookie(token->id)}});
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
Result<Response> ManagerHandler::status(const RouteCall& call) {
  auto document = store_.revisions().load();
  if (!document) return fail(document.error());
  auto status = store_.runState().status(*document);
  if (!status) return fail(status.error());
  (*status)["managementRestartRequired"] = managementDiffers(*document);
  return reply(call.writer, 200, *status);
}

Result<Response> ManagerHandler::traffic(const RouteCall& call) {
  return reply(call.writer, 200, trafficAnswer(traffic_ ? traffic_() : TrafficReading{}));
}

Result<Response> ManagerHandler::apply(const RouteCall& call) {
  auto changed = managementChanged();
  if (!changed) return fail(changed.error());
  if (*changed) {
    return failConfig("managementRestartRequired",
                      "管理入口变化需要先保存，再在本机重启管理服务后应用。当前运行修订保持不变。", 409);
  }
  Controller* controller = store_.runState().controller();
  if (controller == nullptr) return failConfig("applyFailed", "运行组件不可用。", 409);
  auto applied = store_.apply(field(call.body, "expectedRevision"), *controller);
  if (!applied) return fail(applied.error());
  return reply(call.writer, 200, *applied);
}

Result<Response> ManagerHandler::sessionRoute(const RouteCall& call) {
  return reply(call.writer, 200, sessionAnswer(call.session.csrf));
}

Result<Response> ManagerHandler::config(const RouteCall& call) {
  auto config = store_.revisions().load();
  if (!config) return fail(config.error());
  json::Array files;
  for (std::string& file : store_.tls().files()) files.emplace_back(std::move(file));
  return reply(call.writer, 200,
               json::Object{{"config", std::move(*config)}, {"role", roleName(store_.dir().role)}, {"tlsFiles", std::move(files)}});
}

Result<Response> ManagerHandler::recovery(const RouteCall& call) { return unchanged(call.writer, store_.recovery().recoveryInfo()); }

Result<Response> ManagerHandler::password(const RouteCall& call) {
  if (auto set = admin_.setPassword(field(call.body, "password")); !set) return fail(set.error());
  return reply(call.writer, 200, json::Object{{"message", "管理员密码已设置，所有会话已退出。请重新登录。"}});
}

Result<Response> ManagerHandler::logout(const RouteCall& call) {
  admin_.logout(call.session.id);
  return reply(call.writer, 200, json::Object{},
               {{"Set-Cookie", "tvn_admin=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"}});
}

Result<Response> ManagerHandler::recover(const RouteCall& call) {
  return withMessage(call.writer, store_.recovery().recover(field(call.body, "fileHash")),
                     "原文件已另存保留，备份已恢复为新修订，尚未应用。");
}

Result<Response> ManagerHandler::importTLS(const RouteCall& call) {
  const json::Value kind = field(call.body, "kind");
  const json::Value content = field(call.body, "content");
  auto file = store_.tls().import(&kind, &content);
  if (!file) return fail(file.error());
  return reply(call.writer, 200, json::Object{{"file", std::move(*file)}});
}

Result<Response> ManagerHandler::validate(const RouteCall& call) {
  auto prepared = store_.revisions().prepare(field(call.body, "config"), secretsField(call.body));
  if (!prepared) return fail(prepared.error());
  auto revision = prepared->draft.find("revision");
  return reply(call.writer, 200,
               json::Object{{"draftRevision", revision == prepared->draft.end() ? json::Value() : revision->second},
                            {"valid", true}});
}

Result<Response> ManagerHandler::test(const RouteCall& call) {
  return unchanged(call.writer, store_.test(field(call.body, "config"), secretsField(call.body)));
}

Result<Response> ManagerHandler::save(const RouteCall& call) {
  return withMessage(call.writer,
                     store_.revisions().save(field(call.body, "config"), field(call.body, "expectedRevision"),
                                 secretsField(call.body)),
                     "配置已保存，尚未应用。");
}

Result<Response> ManagerHandler::restore(const RouteCall& call) {
  return withMessage(call.writer, store_.recovery().restore(field(call.body, "expectedRevision")), "旧配置已保存为新修订，尚未应用。");
}

// A user's link and its QR code, asked for by POST so the identity never sits in an address.
Result<Response> ManagerHandler::share(const RouteCall& call) {
  const json::Value name = field(call.body, "user");
  const std::string* user = name.string();
  if (user == nullptr) return failConfig("unknownUser", "没有这个用户。", 404);
  auto link = relayShareLink(store_, *user);
  if (!link) return fail(link.error());
  std::string text = shareLinkText(*link);
  auto code = QrCode::encode(text);
  if (!code) return fail(code.error());
  return reply(call.writer, 200, json::Object{{"link", std::move(text)}, {"svg", qrSvg(*code)}});
}

}  // namespace tavrin
