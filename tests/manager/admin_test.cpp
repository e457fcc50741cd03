// Credentials and sessions against a real state directory and a clock the test moves by hand.
#include "manager/auth/admin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "manager/auth/credentials.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The quarter second is deliberate input for rounding: token expiries are expected in whole
// seconds, while session expiries keep the fraction. A double holds .25 exactly, so the equality
// checks on sums such as kStart + 1800 are sound.
constexpr double kStart = 1'700'000'000.25;

// Each test gets its own directory and clock. State that should survive a restart lives in the
// directory, so a second newAdmin() in one test plays the restarted server.
class AdminTest : public ::testing::Test {
 protected:
  // The callback reads clock_ at each call, so moving the clock also affects an Admin that already
  // exists. It holds `this`, so the Admin must not outlive the fixture.
  std::unique_ptr<Admin> newAdmin() {
    return std::make_unique<Admin>(dir_.path(), [this] { return clock_; });
  }
  std::string recordHash() const { return *bootstrapRecord().at("hash").string(); }
  // Drops the last byte without looking at it, so it gives the token only while the file ends in
  // its line feed: 44 bytes become 43 characters.
  std::string token() const {
    std::string bytes = test::readFile(dir_ / "bootstrap-token");
    return bytes.substr(0, bytes.size() - 1);
  }
  json::Object bootstrapRecord() const { return *readObj(dir_ / "bootstrap.json"); }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

  // A fatal check in here leaves only this helper, and the calling test runs on. The null check
  // has to come before the three field checks, which read through the pointer.
  static void expectRefused(const Result<SessionToken>& r, std::string_view code, std::string_view message, int status) {
    ASSERT_FALSE(r);
    const ConfigError* e = r.error().configError();
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->Code, code);
    EXPECT_EQ(e->Message, message);
    EXPECT_EQ(e->Status, status);
  }
  // A wrong guess, an expired token and a replaced token are all expected to get this one answer,
  // so the reply does not tell which of them it was.
  static void expectWrongCredential(const Result<SessionToken>& r) {
    expectRefused(r, "loginFailed", "凭据错误或初始化凭据已过期。", 401);
  }

  test::TempDir dir_;
  double clock_ = kStart;
};

TEST_F(AdminTest, BootstrapWritesAPrivateTokenValidForFifteenMinutes) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));

  std::string bytes = test::readFile(dir_ / "bootstrap-token");
  // 43 characters and a line feed. At six bits a character, 43 is the fewest that can carry 256
  // bits.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(token().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  json::Object record = bootstrapRecord();
  // Compares the whole object, so an additional member, such as the token itself, would fail. The
  // expiry is 1700000000.25 + 900 with the fraction dropped, and the file keeps only the token's
  // hash.
  EXPECT_EQ(record, (json::Object{{"expiresAt", Value(json::Number{"1700000900"})}, {"hash", sha256Hex(token())}}));
  EXPECT_EQ(test::fileMode(dir_ / "bootstrap.json"), 0600u);
  EXPECT_EQ(test::fileMode(dir_ / "bootstrap-token"), 0600u);

  // The token signs in, more than once: using it does not consume it.
  EXPECT_TRUE(admin->authenticate(token(), "127.0.0.1"));
  EXPECT_TRUE(admin->authenticate(token(), "127.0.0.1"));
  // 1700000899.75 is still below the stored 1700000900. The next step sits exactly on that second
  // and is refused, so the expiry itself is already outside the token's life.
  clock_ = kStart + 899.5;
  EXPECT_TRUE(admin->authenticate(token(), "127.0.0.1"));
  clock_ = 1'700'000'900;
  expectWrongCredential(admin->authenticate(token(), "127.0.0.1"));
}

TEST_F(AdminTest, AServerRestartKeepsALiveTokenAndReplacesAnExpiredOne) {
  // This Admin is gone at the end of the statement; only its files reach the next one.
  ASSERT_TRUE(newAdmin()->bootstrap(false));
  std::string first = token();

  clock_ = kStart + 600;
  auto restarted = newAdmin();
  ASSERT_TRUE(restarted->bootstrap(false));
  EXPECT_EQ(token(), first);
  EXPECT_TRUE(restarted->authenticate(first, "::1"));

  // The clock now reads 1700000900.25, just past the first expiry of 1700000900. The new token
  // counts from here: 1700001800.25, stored as 1700001800.
  clock_ = kStart + 900;
  auto later = newAdmin();
  ASSERT_TRUE(later->bootstrap(false));
  EXPECT_NE(token(), first);
  EXPECT_EQ(bootstrapRecord().at("expiresAt"), Value(json::Number{"1700001800"}));
  expectWrongCredential(later->authenticate(first, "::1"));
  EXPECT_TRUE(later->authenticate(token(), "::1"));
}

TEST_F(AdminTest, ABootstrapRecordWithoutAnIntegerExpiryIsReplaced) {
  // 1.8e9 lies ahead of the clock and would be a live expiry if any number were accepted. All
  // three records are valid JSON objects, so bootstrap succeeds and replaces them, whereas the
  // damaged files in the next test make it fail.
  for (const char* record : {R"({"expiresAt": 1.8e9, "hash": "x"})", R"({"expiresAt": "never", "hash": "x"})", R"({})"}) {
    test::writeFile(dir_ / "bootstrap.json", record);
    ASSERT_TRUE(newAdmin()->bootstrap(false)) << record;
    EXPECT_EQ(bootstrapRecord().at("hash"), Value(sha256Hex(token()))) << record;
  }
}

TEST_F(AdminTest, ADamagedBootstrapRecordStopsTheStartAndIsKept) {
  // Three kinds of damage: text that does not parse, valid JSON that is not an object, and an
  // empty file. Each must be refused before anything is written, hence the checks for unchanged
  // bytes and no token file.
  for (const char* damaged : {"{not json", "[1, 2]", ""}) {
    test::writeFile(dir_ / "bootstrap.json", damaged);
    auto r = newAdmin()->bootstrap(false);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().configError(), nullptr);
    EXPECT_EQ(r.error().configError()->Code, "invalidFile");
    EXPECT_EQ(r.error().configError()->Status, 409);
    EXPECT_EQ(test::readFile(dir_ / "bootstrap.json"), damaged);
    EXPECT_FALSE(exists("bootstrap-token"));
  }
}

TEST_F(AdminTest, ALiveRecordWithoutItsTokenIsReplacedByANewPair) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Each entry breaks the pair in a different way. The run of 43 letters has the right length and
  // alphabet, so only its hash gives it away. In the third, token() reads the intact file before
  // writeFile replaces it.
  const std::vector<Case> cases{
      {"token file missing", [this] { fs::remove(dir_ / "bootstrap-token"); }},
      {"another token", [this] { test::writeFile(dir_ / "bootstrap-token", std::string(43, 'A') + "\n"); }},
      {"token without its line feed", [this] { test::writeFile(dir_ / "bootstrap-token", token()); }},
      {"dangling link",
       [this] {
         fs::remove(dir_ / "bootstrap-token");
         fs::create_symlink(dir_ / "nowhere", dir_ / "bootstrap-token");
       }},
  };
  for (const Case& c : cases) {
    // Forcing a renewal gives every round an intact pair to spoil, whatever the round before left
    // behind. The stale hash has to be read before the spoiling.
    ASSERT_TRUE(newAdmin()->bootstrap(true)) << c.what;
    const std::string staleHash = recordHash();
    c.spoil();
    // The record is one second old out of 900, so expiry cannot be why it is replaced.
    clock_ += 1;
    auto admin = newAdmin();
    ASSERT_TRUE(admin->bootstrap(false)) << c.what;
    // symlink_status does not follow links, so this fails if the token was written through the
    // link instead of in its place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "bootstrap-token"))) << c.what;
    EXPECT_NE(recordHash(), staleHash) << c.what;
    EXPECT_EQ(recordHash(), sha256Hex(token())) << c.what;
    EXPECT_TRUE(admin->authenticate(token(), "127.0.0.1")) << c.what;
  }
}

// A full disk at the first start, however little room it leaves, never leaves a record whose token
// is lost: once there is room again, the next start has a token that signs in.
TEST_F(AdminTest, AFullDiskAtTheFirstStartLeavesNoRecordWithoutItsToken) {
  // An empty string means the private mounts are available; otherwise it holds the reason, and the
  // test is skipped, not failed.
  if (std::string why = test::SmallDisk::enterPrivateMounts(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (std::size_t freePages : {0u, 1u, 2u}) {
    test::SmallDisk disk(64 * 1024);
    const std::string state = disk / "state";
    // The directory is made before the disk is filled, since making it afterwards could itself run
    // out of room.
    fs::create_directory(state);
    disk.fill();
    disk.freePages(freePages);
    // With no page neither file fits, with one page only one does, and with two both do, so only
    // the last round may report success. The restart below must end with a matching pair in all
    // three.
    auto first = Admin(state, [this] { return clock_; }).bootstrap(false);
    EXPECT_EQ(static_cast<bool>(first), freePages >= 2) << freePages << " free pages; two files need two";

    disk.freeAll();
    Admin restarted(state, [this] { return clock_; });
    auto second = restarted.bootstrap(false);
    ASSERT_TRUE(second) << freePages << ": " << second.error().text();
    const std::string bytes = test::readFile(state + "/bootstrap-token");
    ASSERT_EQ(bytes.size(), 44u) << freePages;
    const std::string token = bytes.substr(0, 43);
    EXPECT_EQ(*readObj(state + "/bootstrap.json")->at("hash").string(), sha256Hex(token)) << freePages;
    EXPECT_TRUE(restarted.authenticate(Value(token), "127.0.0.1")) << freePages;
  }
}

TEST_F(AdminTest, APasswordStopsBootstrapUnlessForced) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->setPassword(Value("correct horse battery")));
  // Success here means there was nothing to do: with a password set, an unforced bootstrap reports
  // no error and writes neither file.
  ASSERT_TRUE(admin->bootstrap(false));
  EXPECT_FALSE(exists("bootstrap.json"));
  EXPECT_FALSE(exists("bootstrap-token"));

  // Renewal forces a token even with a password set; both credentials then sign in.
  ASSERT_TRUE(admin->bootstrap(true));
  EXPECT_TRUE(admin->authenticate(token(), "10.0.0.1"));
  EXPECT_TRUE(admin->authenticate(Value("correct horse battery"), "10.0.0.1"));
  std::string renewed = token();
  ASSERT_TRUE(admin->bootstrap(true));
  EXPECT_NE(token(), renewed);
  expectWrongCredential(admin->authenticate(renewed, "10.0.0.1"));
}

TEST_F(AdminTest, PasswordLengthIsCountedInCodePoints) {
  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    Value password;
    bool accepted;
  };
  // Byte counting would fail here: 15 of the three-byte character make 45 bytes and are refused,
  // while 256 emoji make 1024 bytes and are accepted. The integer has 19 digits, a fitting length,
  // but is refused for not being a string.
  const Case cases[] = {
      {repeat("a", 15), false},     {repeat("a", 16), true},   {repeat("a", 256), true},
      {repeat("a", 257), false},    {repeat("密", 16), true},  {repeat("密", 15), false},
      {repeat("😀", 256), true},    {Value(std::int64_t{1234567890123456789}), false}, {Value(nullptr), false},
  };
  auto admin = newAdmin();
  for (const Case& c : cases) {
    auto r = admin->setPassword(c.password);
    const std::string label = c.password.isString() ? std::to_string(c.password.string()->size()) + " bytes" : "non-string";
    if (!c.accepted) {
      ASSERT_FALSE(r) << label;
      ASSERT_NE(r.error().configError(), nullptr);
      EXPECT_EQ(r.error().configError()->Code, "weakPassword");
      EXPECT_EQ(r.error().configError()->Message, "管理员密码须为 16–256 个字符。");
      EXPECT_EQ(r.error().configError()->Status, 400);
      continue;
    }
    ASSERT_TRUE(r) << label;
    EXPECT_TRUE(admin->authenticate(c.password, "127.0.0.1")) << label;
  }
}

TEST_F(AdminTest, SettingThePasswordStoresASaltedDigestAndEndsEverything) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));
  std::string bootstrapToken = token();
  auto first = admin->authenticate(bootstrapToken, "127.0.0.1");
  auto second = admin->authenticate(bootstrapToken, "127.0.0.1");
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(admin->setPassword(Value("a new password of some length")));
  json::Object stored = *readObj(dir_ / "admin.json");
  ASSERT_EQ(stored.size(), 2u);
  const std::string& salt = *stored.at("salt").string();
  // 32 hex digits are a 16-byte salt. Decoding it and deriving the digest again must reproduce the
  // stored hash.
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(*stored.at("hash").string(), *adminDigest("a new password of some length", *hexDecode(salt)));
  EXPECT_EQ(test::fileMode(dir_ / "admin.json"), 0600u);
  EXPECT_FALSE(exists("bootstrap.json"));
  EXPECT_FALSE(exists("bootstrap-token"));
  EXPECT_FALSE(admin->session(first->id));
  EXPECT_FALSE(admin->session(second->id));
  expectWrongCredential(admin->authenticate(bootstrapToken, "127.0.0.1"));
  // Differs from the password only in the case of its last letter.
  expectWrongCredential(admin->authenticate(Value("a new password of some lengtH"), "127.0.0.1"));
  EXPECT_TRUE(admin->authenticate(Value("a new password of some length"), "127.0.0.1"));

  // The same password again gets a fresh salt.
  ASSERT_TRUE(admin->setPassword(Value("a new password of some length")));
  EXPECT_NE(*readObj(dir_ / "admin.json")->at("salt").string(), salt);
}

TEST_F(AdminTest, EightRecentFailuresLimitOneClientForSixtySeconds) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));
  // The failures fall at seconds 0 to 7, one apart, so that later they leave the window one at a
  // time.
  for (int i = 0; i < 8; ++i) {
    clock_ = kStart + i;
    expectWrongCredential(admin->authenticate(Value("wrong"), "203.0.113.7"));
  }
  const char* const limitedMessage = "登录尝试过多，请稍后重试。";
  // The right token is not even checked now, and refused attempts add nothing.
  for (double t : {kStart + 7, kStart + 30, kStart + 59.999}) {
    clock_ = t;
    expectRefused(admin->authenticate(token(), "203.0.113.7"), "rateLimited", limitedMessage, 429);
  }
  EXPECT_TRUE(admin->authenticate(token(), "203.0.113.8"));

  // At kStart + 60 the first failure is no longer inside the window: one more attempt is checked.
  clock_ = kStart + 60;
  expectWrongCredential(admin->authenticate(Value("wrong"), "203.0.113.7"));
  expectRefused(admin->authenticate(token(), "203.0.113.7"), "rateLimited", limitedMessage, 429);
  // At 60 the failure of second 0 had dropped out, leaving seven, and the new wrong guess made
  // eight again. Now the one of second 1 drops out too, seven remain, and the right token is
  // checked.
  clock_ = kStart + 61;
  EXPECT_TRUE(admin->authenticate(token(), "203.0.113.7"));
}

TEST_F(AdminTest, MalformedSignInsAreRefusedWithoutCounting) {
  auto chinese = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "码";
    return s;
  };
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));
  // The array holds the right token and is refused all the same, for its type. The last two values
  // are one character over the cap of 1024.
  const Value malformed[] = {Value(42),   Value(nullptr), Value(true), Value(json::Array{Value(token())}),
                             Value(std::string(1025, 'a')), Value(chinese(1025))};
  // Three rounds of six make 18 attempts from one client. If they counted, the ninth would already
  // get the 429 answer.
  for (int round = 0; round < 3; ++round) {
    for (const Value& v : malformed) expectRefused(admin->authenticate(v, "198.51.100.1"), "loginFailed", "登录失败。", 401);
  }
  EXPECT_EQ(admin->clientsWithFailures(), 0u);
  EXPECT_TRUE(admin->authenticate(token(), "198.51.100.1"));
  // 1024 code points are within the cap and are checked (and counted) like any other guess.
  expectWrongCredential(admin->authenticate(Value(chinese(1024)), "198.51.100.1"));
  EXPECT_EQ(admin->clientsWithFailures(), 1u);
}

TEST_F(AdminTest, FailureListsOfSilentClientsAreDroppedWithoutChangingTheLimit) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));
  for (int i = 0; i < 500; ++i) expectWrongCredential(admin->authenticate(Value("guess"), "client-" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) {
    clock_ = kStart + 30 + i;
    expectWrongCredential(admin->authenticate(Value("guess"), "persistent"));
  }
  EXPECT_EQ(admin->clientsWithFailures(), 501u);

  // A window later the one-off clients are gone, while the client still inside the window stays limited.
  clock_ = kStart + 60;
  expectRefused(admin->authenticate(token(), "persistent"), "rateLimited", "登录尝试过多，请稍后重试。", 429);
  EXPECT_EQ(admin->clientsWithFailures(), 1u);
  EXPECT_TRUE(admin->authenticate(token(), "client-0"));

  // The last failure was at second 37, so it turns 60 seconds old here and the list empties.
  clock_ = kStart + 97;
  EXPECT_TRUE(admin->authenticate(token(), "persistent"));
  EXPECT_EQ(admin->clientsWithFailures(), 0u);
}

TEST_F(AdminTest, ConcurrentGuessesFromOneClientCountOneByOne) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->setPassword(Value("the right password here")));
  // Twelve guesses at once: the limit sees every failure before it, so exactly eight are checked.
  constexpr int kGuesses = 12;
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<std::string> codes(kGuesses);
  {
    // The inner braces matter: a jthread joins when destroyed, so all the codes are in place
    // before they are counted.
    std::vector<std::jthread> guessers;
    for (int i = 0; i < kGuesses; ++i) {
      guessers.emplace_back([&, i] {
        auto r = admin->authenticate(Value("guess " + std::to_string(i)), "192.0.2.9");
        codes[i] = r ? "signedIn" : r.error().configError()->Code;
      });
    }
  }
  EXPECT_EQ(std::ranges::count(codes, "loginFailed"), 8);
  EXPECT_EQ(std::ranges::count(codes, "rateLimited"), kGuesses - 8);
}

TEST_F(AdminTest, ADamagedPasswordFileRefusesEverySignInWithoutCounting) {
  test::writeFile(dir_ / "admin.json", "{\"hash\": ");
  auto admin = newAdmin();
  // Twelve attempts pass the limit of eight, so a counted failure would show as rateLimited from
  // the ninth on.
  for (int i = 0; i < 12; ++i) {
    expectRefused(admin->authenticate(Value("whatever it is"), "127.0.0.1"), "invalidFile",
                  "配置文件损坏或不可读，原文件已保留。", 409);
  }
  EXPECT_EQ(test::readFile(dir_ / "admin.json"), "{\"hash\": ");
}

TEST_F(AdminTest, AStoredRecordWithWrongTypesMatchesNothing) {
  // This is a well-formed object, so the answer is an ordinary wrong credential, not invalidFile.
  // The empty password checks that unusable fields are not treated as empty ones that match it.
  test::writeFile(dir_ / "admin.json", R"({"hash": 5, "salt": ["00"]})");
  auto admin = newAdmin();
  expectWrongCredential(admin->authenticate(Value(""), "127.0.0.1"));
  // The hash is right for "tok" and the expiry would lie far ahead if read as a number; the
  // sign-in fails because that expiry is a string.
  test::writeFile(dir_ / "bootstrap.json", R"({"expiresAt": "9999999999", "hash": ")" + sha256Hex("tok") + "\"}");
  expectWrongCredential(admin->authenticate(Value("tok"), "127.0.0.1"));
}

TEST_F(AdminTest, SessionsLastThirtyMinutesWhateverTheirUse) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));
  auto signedIn = admin->authenticate(token(), "127.0.0.1");
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->id.size(), 43u);
  EXPECT_EQ(signedIn->csrf.size(), 43u);
  EXPECT_NE(signedIn->id, signedIn->csrf);

  // A session still answers at exactly 1800 seconds, unlike a token at its expiry second. The
  // checks at 900 and 1799.9 leave expiresAt where it was, so use does not extend a session.
  for (double t : {kStart, kStart + 900, kStart + 1799.9, kStart + 1800}) {
    clock_ = t;
    auto s = admin->session(signedIn->id);
    ASSERT_TRUE(s) << t - kStart;
    EXPECT_EQ(s->csrf, signedIn->csrf);
    EXPECT_EQ(s->expiresAt, kStart + 1800);
  }
  clock_ = kStart + 1800.001;
  auto expired = admin->session(signedIn->id);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().configError()->Code, "authenticationRequired");
  EXPECT_EQ(expired.error().configError()->Message, "请先登录管理页面。");
  EXPECT_EQ(expired.error().configError()->Status, 401);
  clock_ = kStart;  // an ended session stays ended, even if the clock goes back
  EXPECT_FALSE(admin->session(signedIn->id));
  EXPECT_FALSE(admin->session(""));
}

TEST_F(AdminTest, SessionsAreIndependent) {
  auto admin = newAdmin();
  ASSERT_TRUE(admin->bootstrap(false));
  auto a = admin->authenticate(token(), "127.0.0.1");
  auto b = admin->authenticate(token(), "127.0.0.1");
  SessionToken c = admin->createSession();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->csrf, b->csrf);

  admin->logout(a->id);
  // Logging out an unknown id has no effect: the checks below still find the other two sessions.
  admin->logout("no such session");
  EXPECT_FALSE(admin->session(a->id));
  ASSERT_TRUE(admin->session(b->id));
  EXPECT_EQ(admin->session(b->id)->csrf, b->csrf);
  auto desktop = admin->session(c.id);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->csrf, c.csrf);
  EXPECT_EQ(desktop->expiresAt, kStart + 1800);
}

TEST_F(AdminTest, SessionChecksDoNotWaitBehindASignIn) {
  // The sign-in reads its clock inside its locked section, just before the key derivation; there it
  // waits until this thread's session work has answered (or five seconds have passed).
  std::atomic<std::thread::id> signInThread;
  std::promise<void> inside;
  std::promise<void> answered;
  std::shared_future<void> answeredFuture = answered.get_future().share();
  std::atomic<bool> waitedInVain{false};
  // The callback refers to the locals above, which are declared before the Admin and so outlive
  // it. The thread id starts as that of no thread, so the clock calls made by this thread during
  // the setup do not wait.
  Admin admin(dir_.path(), [&] {
    if (std::this_thread::get_id() == signInThread.load()) {
      // A promise can be set only once, so the test relies on the sign-in reading the clock a
      // single time.
      inside.set_value();
      // The time limit turns a deadlock into a failed check: if session work had to wait for the
      // sign-in's lock, this wait would run out, the lock would be released, and the flag would
      // report it.
      waitedInVain = answeredFuture.wait_for(std::chrono::seconds(5)) == std::future_status::timeout;
    }
    return clock_;
  });
  ASSERT_TRUE(admin.bootstrap(false));
  ASSERT_TRUE(admin.setPassword(Value("a password of twenty chars")));
  SessionToken existing = admin.createSession();
  std::thread signIn([&] {
    signInThread = std::this_thread::get_id();
    expectWrongCredential(admin.authenticate(Value("not the password"), "192.0.2.7"));
  });
  // Without this wait the session calls could finish before the sign-in holds its lock, and the
  // test would prove nothing.
  inside.get_future().wait();
  EXPECT_TRUE(admin.session(existing.id));
  SessionToken desktop = admin.createSession();
  admin.logout(desktop.id);
  // Has to come before the join, or the sign-in would sit out its five seconds and set the flag.
  answered.set_value();
  signIn.join();
  EXPECT_FALSE(waitedInVain);
}

}  // namespace
}  // namespace tavrin
