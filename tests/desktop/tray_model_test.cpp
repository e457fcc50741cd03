// The tray driven without a display: a fake world answers the owner calls, and the test plays
// the backend, handing the model the messages its tasks post.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "desktop/platform.hpp"
#include "desktop/tray_model.hpp"

namespace tavrin::desktop {
namespace {

using namespace std::chrono_literals;

// The lambdas made by world() capture this object's address, so a FakeWorld must stay in place and
// outlive the model that was given them. The mutex guards the results, the startup flag and the
// error list, because the model may call in while a test is changing an answer. The atomic flag
// and counters are read without it.
struct FakeWorld {
  std::mutex mu;
  Result<json::Object> status = failPlain("no child");
  Result<void> stopResult;
  Result<void> openResult;
  bool startup = false;
  std::atomic<bool> record{true};
  std::atomic<int> stops{0}, opens{0}, logs{0}, statusCalls{0};
  std::vector<std::string> errors;

  TrayWorld world() {
    TrayWorld w;
    w.status = [this] {
      // Counted before the lock is taken, so the number is of calls begun, not of answers already
      // handed back.
      ++statusCalls;
      std::lock_guard lock(mu);
      return status;
    };
    w.stop = [this] {
      ++stops;
      std::lock_guard lock(mu);
      return stopResult;
    };
    w.open = [this] {
      ++opens;
      std::lock_guard lock(mu);
      return openResult;
    };
    w.startupEnabled = [this]() -> Result<bool> {
      std::lock_guard lock(mu);
      return startup;
    };
    // The return type has to be written out, since a bare "return {}" gives the compiler nothing
    // to deduce it from.
    w.setStartup = [this](bool on) -> Result<void> {
      std::lock_guard lock(mu);
      startup = on;
      return {};
    };
    w.showLogs = [this]() -> Result<void> {
      ++logs;
      return {};
    };
    w.recordExists = [this] { return record.load(); };
    w.showError = [this](const std::string& text) {
      std::lock_guard lock(mu);
      errors.push_back(text);
    };
    return w;
  }
  // The field and the value have separate types, so a plain failure can be assigned to a Result
  // field. The field must be one of this object's members that the mutex guards.
  template <class T, class V>
  void set(T& field, V value) {
    std::lock_guard lock(mu);
    field = std::move(value);
  }
  void answer(Result<json::Object> a) {
    std::lock_guard lock(mu);
    status = std::move(a);
  }
  // Returns a copy made under the lock, so a test can compare it while the model is still free to
  // report another error.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu);
    return errors;
  }
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    // With a short interval, a timed refresh would post a message of its own, and next() could
    // hand that to a test waiting for a different one.
    model_ = std::make_unique<TrayModel>(fake_.world(), "1.0.0", 1h);  // refreshes are driven by hand
    model_->start([this](int message) { mailbox_.post(message); });
    // Taken here so that each test begins with an empty mailbox. Left in, this message would
    // satisfy the test's first wait before its own refresh had been answered.
    EXPECT_EQ(next(), kTrayStateRefreshed);  // the refresh at start
  }
  void TearDown() override {
    model_.reset();
    ::unsetenv("LC_ALL");
  }
  // An empty optional never equals a message number, so a wait that brings nothing fails the
  // caller's comparison.
  std::optional<int> next() { return mailbox_.take(5s); }

  // Declared before the model, and so destroyed after it: the model's callbacks refer to both the
  // fake and the mailbox.
  FakeWorld fake_;
  TrayMailbox mailbox_;
  std::unique_ptr<TrayModel> model_;
};

TEST(TrayStart, TheStateIsConnectingUntilTheFirstAnswer) {
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  FakeWorld fake;
  // start() is never called here, so no status answer can replace the initial state.
  TrayModel model(fake.world(), "1.0.0");
  EXPECT_EQ(model.state(), "connecting");
  EXPECT_EQ(model.tip(), "Tavrin Relay · Connecting…");
  ::unsetenv("LC_ALL");
}

TEST_F(Tray, EveryAnswerOfTheChildShowsItsLabel) {
  EXPECT_EQ(model_->state(), "unavailable");  // the fake child does not answer yet
  EXPECT_EQ(model_->stateRefreshed().tip, "Tavrin Relay · Service unavailable");
  // "starting" has no label of its own: it reads the same as a child that gives no answer.
  const std::pair<const char*, const char*> states[] = {
      {"ready", "Transport ready"},           {"connecting", "Connecting…"},
      {"unconfigured", "Configuration needed"}, {"error", "Connection needs attention"},
      {"starting", "Service unavailable"},
  };
  for (auto [state, label] : states) {
    fake_.answer(json::Object{{"state", state}, {"version", "1.0.0"}});
    // The order matters: set the answer, refresh, take the message, and only then call
    // stateRefreshed(). Reading sooner could still show the label of the previous round.
    model_->refresh();
    ASSERT_EQ(next(), kTrayStateRefreshed);
    auto refreshed = model_->stateRefreshed();
    EXPECT_EQ(refreshed.tip, std::string("Tavrin Relay · ") + label);
    EXPECT_FALSE(refreshed.close);
    EXPECT_EQ(model_->menu()[0].label, std::string("Tavrin Relay · ") + label);
  }
  // The tip shows the general label; the failure's own text does not appear in it.
  fake_.answer(failPlain("Relay is unavailable; open its log for details"));
  model_->refresh();
  ASSERT_EQ(next(), kTrayStateRefreshed);
  EXPECT_EQ(model_->stateRefreshed().tip, "Tavrin Relay · Service unavailable");
}

TEST_F(Tray, TheMenuListsItsItemsInOrderWithTheirStates) {
  // This answer carries no version, so the "v1.0.0" row below comes from the string given to the
  // model's constructor.
  fake_.answer(json::Object{{"state", "ready"}});
  model_->refresh();
  ASSERT_EQ(next(), kTrayStateRefreshed);
  auto items = model_->menu();
  ASSERT_EQ(items.size(), 8u);
  // Each row is label, command and greyed. Command 0 marks rows that do nothing: the two greyed
  // headings and the two separators, which have an empty label and are not greyed.
  const std::tuple<std::string, int, bool> expected[] = {
      {"Tavrin Relay · Transport ready", 0, true}, {"v1.0.0", 0, true}, {"", 0, false},
      {"Open management page", kTrayOpenPage, false}, {"Start at login", kTrayStartAtLogin, false},
      {"Show logs", kTrayShowLogs, false}, {"", 0, false}, {"Quit Relay", kTrayQuit, false},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].label, std::get<0>(expected[i])) << i;
    EXPECT_EQ(items[i].command, std::get<1>(expected[i])) << i;
    EXPECT_EQ(items[i].greyed, std::get<2>(expected[i])) << i;
  }
  EXPECT_TRUE(items[2].separator());
  EXPECT_FALSE(items[4].checked);

  // Start at login toggles the entry and shows it checked.
  model_->choose(kTrayStartAtLogin);
  // No message is awaited between choosing and reading the menu, so the change must be in place by
  // the time choose() returns.
  EXPECT_TRUE(model_->menu()[4].checked);
  model_->choose(kTrayStartAtLogin);
  EXPECT_FALSE(model_->menu()[4].checked);

  model_->choose(kTrayShowLogs);
  EXPECT_EQ(fake_.logs, 1);

  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  // The same model answers in the new language without a refresh, so labels must be looked up when
  // asked for, not when the state arrives.
  items = model_->menu();
  EXPECT_EQ(items[0].label, "Tavrin Relay · 传输服务已就绪");
  EXPECT_EQ(items[3].label, "打开管理页面");
  EXPECT_EQ(items[4].label, "登录时启动");
  EXPECT_EQ(items[5].label, "查看日志");
  EXPECT_EQ(items[7].label, "退出 Relay");
  EXPECT_EQ(model_->tip(), "Tavrin Relay · 传输服务已就绪");
}

TEST_F(Tray, OpeningThePageRunsApartAndShowsItsError) {
  model_->select();
  // Without this wait the count could still be 0 when it is checked.
  model_->finish();  // waits for the task
  EXPECT_EQ(fake_.opens, 1);
  EXPECT_TRUE(fake_.shown().empty());

  fake_.set(fake_.openResult, failPlain("the running Relay page is unavailable; check desktop.log"));
  model_->choose(kTrayOpenPage);
  model_->finish();
  EXPECT_EQ(fake_.opens, 2);
  EXPECT_EQ(fake_.shown(), std::vector<std::string>{"the running Relay page is unavailable; check desktop.log"});
}

TEST_F(Tray, AFailedQuitShowsTheErrorAndEnablesQuitAgain) {
  fake_.set(fake_.stopResult, failPlain("Relay is still stopping; try again shortly"));
  model_->choose(kTrayQuit);
  // Checked before the finish message is taken. The stop must count as running until
  // stopFinished() handles that message, however quickly the task itself ends.
  EXPECT_TRUE(model_->stopping());
  EXPECT_TRUE(model_->menu()[7].greyed);
  model_->choose(kTrayQuit);  // greyed: a second choice starts no second stop
  ASSERT_EQ(next(), kTrayStopFinished);
  EXPECT_FALSE(model_->stopFinished());
  EXPECT_EQ(fake_.shown(), std::vector<std::string>{"Relay is still stopping; try again shortly"});
  EXPECT_FALSE(model_->stopping());
  EXPECT_FALSE(model_->menu()[7].greyed);
  // Two choices but one stop, so the second was ignored.
  EXPECT_EQ(fake_.stops, 1);

  fake_.set(fake_.stopResult, Result<void>());
  model_->choose(kTrayQuit);
  ASSERT_EQ(next(), kTrayStopFinished);
  EXPECT_TRUE(model_->stopFinished());  // the tray closes
  EXPECT_EQ(fake_.stops, 2);
  // Still the one error from the failed attempt; a stop that succeeds shows nothing.
  EXPECT_EQ(fake_.shown().size(), 1u);
}

TEST_F(Tray, TheTrayClosesWhenTheRecordIsGone) {
  model_->refresh();
  ASSERT_EQ(next(), kTrayStateRefreshed);
  // The fake's status fails in both rounds, yet the tray stays open here. Only the missing record
  // closes it, not a child that fails to answer.
  EXPECT_FALSE(model_->stateRefreshed().close);
  fake_.record = false;
  model_->refresh();
  ASSERT_EQ(next(), kTrayStateRefreshed);
  EXPECT_TRUE(model_->stateRefreshed().close);
}

// The backend of a session without a notification area: it refreshes on its own and ends once
// the child's record disappears.
TEST(TrayWithoutIcon, RefreshesUntilTheChildIsGone) {
  FakeWorld fake;
  fake.answer(json::Object{{"state", "ready"}});
  TrayModel model(fake.world(), "1.0.0", 50ms);
  // The record has to vanish from another thread, because runTrayWindow() holds this one until the
  // model says to close.
  std::thread child([&fake] {
    while (fake.statusCalls < 3) std::this_thread::sleep_for(10ms);
    fake.record = false;
  });
  auto ran = platform::runTrayWindow(model);
  // Joined before any check and before the fake goes out of scope: the thread refers to the fake,
  // and destroying a joinable std::thread terminates the program.
  child.join();
  EXPECT_TRUE(ran);
  // At least three, since another refresh may run between the third call and the moment the
  // missing record is noticed.
  EXPECT_GE(fake.statusCalls, 3);
  EXPECT_EQ(model.state(), "ready");
}

}  // namespace
}  // namespace tavrin::desktop
