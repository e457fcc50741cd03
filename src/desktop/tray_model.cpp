#include "desktop/tray_model.hpp"

#include "core/utf8.hpp"
#include "desktop/texts.hpp"

namespace tavrin::desktop {

std::string clipToUTF16(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decode(text, i);
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;  // a stray byte becomes U+FFFD
    const std::size_t need = decoded.length != 0 && decoded.codePoint >= 0x10000 ? 2 : 1;
    if (used + need > units - 1) break;
    used += need;
    i += length;
  }
  return std::string(text.substr(0, i));
}

TrayModel::TrayModel(TrayWorld world, std::string version, std::chrono::milliseconds refreshEvery)
    : world_(std::move(world)), version_(std::move(version)), refreshEvery_(refreshEvery) {}

TrayModel::~TrayModel() { finish(); }

void TrayModel::start(std::function<void(int)> post) {
  {
    std::lock_guard lock(mu_);
    post_ = std::move(post);
  }
  refresher_ = std::thread([this] {
    std::unique_lock lock(refreshMu_);
    while (!refreshEnd_) {
      lock.unlock();
      refresh();
      lock.lock();
      refreshWake_.wait_for(lock, refreshEvery_, [this] { return refreshEnd_; });
    }
  });
}

void TrayModel::finish() {
  {
    std::lock_guard lock(refreshMu_);
    refreshEnd_ = true;
  }
  refreshWake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.join();
  std::lock_guard lock(mu_);
  post_ = nullptr;
}

void TrayModel::post(int message) {
  std::lock_guard lock(mu_);
  if (post_) post_(message);
}

// Page opening and stopping wait for the network; they run on tasks of their own so the
// backend's thread never does.
void TrayModel::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

std::string TrayModel::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string TrayModel::tip() const {
  return clipToUTF16(std::string(kTrayTitle) + " · " + desktopStatusLabel(state()), kTrayTipUnits);
}

std::vector<TrayMenuItem> TrayModel::menu() const {
  auto startup = world_.startupEnabled();
  return {
      {std::string(kTrayTitle) + " · " + desktopStatusLabel(state()), 0, true, false},
      {"v" + version_, 0, true, false},
      {},
      {desktopText("Open management page", "打开管理页面"), kTrayOpenPage},
      {desktopText("Start at login", "登录时启动"), kTrayStartAtLogin, false, startup && *startup},
      {desktopText("Show logs", "查看日志"), kTrayShowLogs},
      {},
      {desktopText("Quit Relay", "退出 Relay"), kTrayQuit, stopping_},
  };
}

void TrayModel::openPage() {
  spawn([this] {
    if (auto opened = world_.open(); !opened) world_.showError(opened.error().text());
  });
}

void TrayModel::choose(int command) {
  switch (command) {
    case kTrayOpenPage:
      openPage();
      break;
    case kTrayStartAtLogin: {
      auto enabled = world_.startupEnabled();
      auto changed = enabled ? world_.setStartup(!*enabled) : Result<void>(fail(enabled.error()));
      if (!changed) world_.showError(changed.error().text());
      break;
    }
    case kTrayShowLogs:
      if (auto shown = world_.showLogs(); !shown) world_.showError(shown.error().text());
      break;
    case kTrayQuit:
      if (stopping_) break;
      stopping_ = true;
      spawn([this] {
        auto stopped = world_.stop();
        {
          std::lock_guard lock(mu_);
          lastErr_ = stopped ? std::nullopt : std::optional<Error>(stopped.error());
        }
        post(kTrayStopFinished);
      });
      break;
    default:
      break;
  }
}

void TrayModel::select() { openPage(); }

void TrayModel::endSession() {
  spawn([this] { (void)world_.stop(); });
}

TrayModel::Refreshed TrayModel::stateRefreshed() { return {tip(), !world_.recordExists()}; }

bool TrayModel::stopFinished() {
  std::optional<Error> failed;
  {
    std::lock_guard lock(mu_);
    failed = lastErr_;
  }
  if (!failed) return true;
  stopping_ = false;
  world_.showError(failed->text());
  return false;
}

void TrayModel::refresh() {
  auto answer = world_.status();
  std::string state = "unavailable";
  if (answer) {
    auto it = answer->find("state");
    if (it != answer->end() && it->second.string() != nullptr) state = *it->second.string();
  }
  {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  post(kTrayStateRefreshed);
}

void TrayMailbox::post(int message) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
  }
  ready_.notify_one();
}

int TrayMailbox::take() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return !messages_.empty(); });
  const int message = messages_.front();
  messages_.pop_front();
  return message;
}

std::optional<int> TrayMailbox::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_for(lock, wait, [this] { return !messages_.empty(); })) return std::nullopt;
  const int message = messages_.front();
  messages_.pop_front();
  return message;
}

}  // namespace tavrin::desktop
