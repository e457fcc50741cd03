/*
 * Builds a running manager for a test in dependency order: store, settings, server, then the
 * thread that runs Serve. The request builders get() and post() only fill in a Call; send()
 * carries it out on a fresh connection to the port the server really got. signIn() uses both steps
 * to log in, and its SignedIn is what later calls pass back as their session. Setup failures
 * throw, while a refused login is recorded as a test failure.
 */
#include "manager/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"

namespace tavrin::test {

json::Value httpsManagement(const Store& store) {
  return json::Object{
      {"listen", "127.0.0.1"},
      {"port", 0},
      {"https", true},
      {"allowedHosts", json::Array{"127.0.0.1"}},
      {"certificateFile", importPEM(store, "certificate", tlsFixture().certificate)},
      {"keyFile", importPEM(store, "privateKey", tlsFixture().pkcs8Key)},
  };
}

ManagementSettings onLoopback(const Store& store, const json::Value& management) {
  auto settings = readManagementSettings(store, *management.object(), ListenPort::any);
  if (!settings) throw std::runtime_error("management: " + settings.error().text());
  // Replaces the address only after the settings were read, so the one in the object has no say in
  // where the server binds.
  settings->listen = *parseIPEndpoint("127.0.0.1:0");
  return std::move(*settings);
}

ManagerSide::ManagerSide(ManagerSetup setup) {
  auto store = NewStore(setup.dir.empty() ? temp_ / "state" : setup.dir, setup.role);
  if (!store) throw std::runtime_error("store: " + store.error().text());
  store_ = std::move(*store);
  json::Value management = setup.management ? *setup.management : store_->revisions().load().value().at("management");
  auto server = NewManagerServer(*store_, onLoopback(*store_, management), io_.io().get_executor(), setup.options);
  if (!server) throw std::runtime_error("manager: " + server.error().text());
  server_ = std::move(*server);
  // Started last: if an earlier step throws, no running thread is left behind. The thread writes
  // served_, which may be read only after a join.
  if (setup.serve) serving_ = std::thread([this] { served_ = server_->Serve(); });
}

ManagerSide::~ManagerSide() {
  // Close comes before the join so that Serve can return. The server goes next, ahead of the store
  // and the io threads it was built on.
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

Result<void> ManagerSide::joinServe() {
  // joinable() is false after the first join, so a second call or the destructor passes straight
  // through.
  if (serving_.joinable()) serving_.join();
  return served_;
}

std::string ManagerSide::bootstrapToken() const {
  std::string token = readFile(store_->dir().file("bootstrap-token"));
  return token.substr(0, token.find('\n'));
}

SignedIn ManagerSide::signIn(const std::string& password) {
  Answer answer = send(post("/api/login", json::Object{{"password", password.empty() ? bootstrapToken() : password}}));
  EXPECT_EQ(answer.status, 200) << answer.body;
  std::string cookie = answer.header("set-cookie");
  // Keeps the name=value part and drops the attributes: "tvn_admin=abc; Path=/" becomes
  // "tvn_admin=abc".
  return SignedIn{cookie.substr(0, cookie.find(';')), *answer.json().find("csrfToken")->string()};
}

Call ManagerSide::get(const std::string& target, const SignedIn* session) const {
  Call call{"GET", target, {}, std::nullopt};
  if (session != nullptr) call.headers.emplace_back("Cookie", session->cookie);
  return call;
}

Call ManagerSide::post(const std::string& target, const json::Value& body, const SignedIn* session) const {
  Call call{"POST", target, {{"Origin", origin()}, {"Content-Type", "application/json"}}, encodeCompact(body, false).value()};
  if (session != nullptr) {
    call.headers.emplace_back("Cookie", session->cookie);
    call.headers.emplace_back("X-CSRF-Token", session->csrf);
  }
  return call;
}

}  // namespace tavrin::test
