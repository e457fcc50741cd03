// renew-bootstrap, run as the operator runs it: the real program on a real state directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "core/json.hpp"
#include "manager/auth/admin.hpp"
#include "manager/auth/credentials.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Each test lets a child process renew the credential, then checks its exit code and output
// against the files left in the state directory. Two tests hand that directory to an in-process
// Admin, so the files are all that the program and Admin share. token() reads its file anew on
// each call, so a test has to copy the value before it renews again.
constexpr std::string_view kRenewed = "Renewed local bootstrap credential file; expires in 15 minutes.\n";

class RenewBootstrap : public ::testing::Test {
 protected:
  test::ProcessResult renew() {
    return test::runProcess({test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "renew-bootstrap", "--config-dir", dir_},
                            {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", ""}});
  }
  std::string token() const {
    std::string bytes = test::readFile(dir_ + "/bootstrap-token");
    // Drops the newline that ends the file: 44 bytes give a 43-character token. For an empty file
    // the count wraps around to npos and the result is empty.
    return bytes.substr(0, bytes.size() - 1);
  }

  test::TempDir home_;
  // Built from home_, so it must stay declared after it.
  const std::string dir_ = home_ / "state";
};

TEST_F(RenewBootstrap, WritesAFreshTokenEveryTimeEvenWithAPasswordSet) {
  const double before = wallClock();
  auto first = renew();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, kRenewed);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(test::fileMode(dir_), 0700u);
  EXPECT_EQ(test::fileMode(dir_ + "/bootstrap-token"), 0600u);
  EXPECT_EQ(test::fileMode(dir_ + "/bootstrap.json"), 0600u);
  ASSERT_EQ(test::readFile(dir_ + "/bootstrap-token").size(), 44u);

  auto record = readObj(dir_ + "/bootstrap.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("hash"), json::Value(sha256Hex(token())));
  const json::Number* expiresAt = record->at("expiresAt").number();
  ASSERT_NE(expiresAt, nullptr);
  const double expiry = std::stod(expiresAt->text);
  // The floor allows an expiry cut to whole seconds: with before at 1000.7, the bound is 1900, not
  // 1900.7.
  EXPECT_GE(expiry, std::floor(before + 900));
  EXPECT_LE(expiry, wallClock() + 900);

  // A live token is replaced too: that is what renewing is for.
  const std::string firstToken = token();
  ASSERT_EQ(renew().exitCode, 0);
  EXPECT_NE(token(), firstToken);

  // With a password the manager makes no token of its own, but renewing still does, and leaves
  // the password alone.
  Admin admin(dir_);
  ASSERT_TRUE(admin.setPassword(json::Value("a long enough password")));
  const std::string passwordFile = test::readFile(dir_ + "/admin.json");
  EXPECT_FALSE(fs::exists(dir_ + "/bootstrap-token"));
  auto withPassword = renew();
  ASSERT_EQ(withPassword.exitCode, 0) << withPassword.err;
  EXPECT_EQ(withPassword.out, kRenewed);
  EXPECT_EQ(test::readFile(dir_ + "/admin.json"), passwordFile);
  // This Admin was built before the last renewal, so it has to accept a token that another process
  // wrote since.
  EXPECT_TRUE(admin.authenticate(json::Value(token()), "127.0.0.1"));
  EXPECT_TRUE(admin.authenticate(json::Value("a long enough password"), "127.0.0.1"));
}

TEST_F(RenewBootstrap, AManagerStartedAfterwardsKeepsTheRenewedToken) {
  ASSERT_EQ(renew().exitCode, 0);
  const std::string renewed = token();
  Admin restarted(dir_);
  ASSERT_TRUE(restarted.bootstrap(false));
  EXPECT_EQ(token(), renewed);
  // An unchanged token file is not enough: the stored hash must still match it.
  EXPECT_TRUE(restarted.authenticate(json::Value(renewed), "127.0.0.1"));
}

TEST_F(RenewBootstrap, AFailedWriteIsReportedAndExitsOne) {
  // A non-empty directory in the token's place makes the write fail even for root, whom file modes
  // would not stop.
  ASSERT_TRUE(fs::create_directories(dir_ + "/bootstrap-token/occupied"));
  auto r = renew();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Operation failed: ")) << r.err;
  EXPECT_TRUE(fs::is_directory(dir_ + "/bootstrap-token/occupied"));
}

}  // namespace
}  // namespace tavrin
