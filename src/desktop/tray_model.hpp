// The tray of desktop mode, apart from any window system: the child's state and the tip, the menu
// with its labels and states, the commands, the 3-second refresh through the owner call and the
// quit. A backend (a notification icon, or none) runs it on one thread: it shows what the model
// says and hands it the messages the model's tasks post.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::desktop {

// The private window messages of the tray window.
inline constexpr int kTrayIconCallback = 0x8001;
inline constexpr int kTrayStateRefreshed = 0x8002;
inline constexpr int kTrayStopFinished = 0x8003;

// The commands of the menu.
inline constexpr int kTrayOpenPage = 1;
inline constexpr int kTrayStartAtLogin = 2;
inline constexpr int kTrayShowLogs = 3;
inline constexpr int kTrayQuit = 4;

// The tip field holds 128 UTF-16 units, its final zero among them.
inline constexpr std::size_t kTrayTipUnits = 128;
inline constexpr std::string_view kTrayTitle = "Tavrin Relay";

// What the tray does in the world: the desktop command wires the real calls, tests fakes.
struct TrayWorld {
  std::function<Result<json::Object>()> status;  // owner call "status"
  std::function<Result<void>()> stop;            // stopDesktop
  std::function<Result<void>()> open;            // openDesktopRecord
  std::function<Result<bool>()> startupEnabled;
  std::function<Result<void>(bool)> setStartup;
  std::function<Result<void>()> showLogs;        // the state directory, where desktop.log lies
  std::function<bool()> recordExists;            // desktop.json is there
  std::function<void(const std::string&)> showError;
};

struct TrayMenuItem {
  std::string label;  // empty for a separator
  int command = 0;    // 0: nothing to run
  bool greyed = false;
  bool checked = false;
  bool separator() const { return label.empty(); }
};

// Text cut to at most `units` UTF-16 units less one (room for the final zero), never inside a
// character.
std::string clipToUTF16(std::string_view text, std::size_t units);

class TrayModel {
 public:
  TrayModel(TrayWorld world, std::string version, std::chrono::milliseconds refreshEvery = std::chrono::seconds(3));
  ~TrayModel();
  TrayModel(const TrayModel&) = delete;
  TrayModel& operator=(const TrayModel&) = delete;

  // Starts the refresh task (a refresh at once, then one every interval); its messages and
  // those of the other tasks go to `post`, which any thread may call.
  void start(std::function<void(int message)> post);
  // Ends the refresh task and waits for every task the model started; nothing is posted after.
  void finish();

  // The last known child state: "connecting" until the first refresh, "unavailable" when the
  // owner call failed.
  std::string state() const;
  bool stopping() const { return stopping_; }

  // The tip: "Tavrin Relay · " and the state's label.
  std::string tip() const;
  std::vector<TrayMenuItem> menu() const;

  // On the backend's thread: a menu command was chosen, the icon was selected, the session ends.
  void choose(int command);
  void select();
  void endSession();

  // On the backend's thread, for kTrayStateRefreshed: the new tip, and whether the tray closes
  // (the child's record is gone).
  struct Refreshed {
    std::string tip;
    bool close = false;
  };
  Refreshed stateRefreshed();
  // For kTrayStopFinished: true when the tray closes; after a failed stop the error is shown and
  // Quit can be chosen again.
  bool stopFinished();

  // One refresh: the owner call "status", then kTrayStateRefreshed is posted.
  void refresh();

 private:
  void post(int message);
  void spawn(std::function<void()> task);
  void openPage();

  TrayWorld world_;
  std::string version_;
  std::chrono::milliseconds refreshEvery_;

  mutable std::mutex mu_;  // guards state_, lastErr_ and post_
  std::string state_ = "connecting";
  std::optional<Error> lastErr_;
  std::function<void(int)> post_;
  bool stopping_ = false;  // the backend's thread only

  std::mutex refreshMu_;
  std::condition_variable refreshWake_;
  bool refreshEnd_ = false;
  std::thread refresher_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// Messages handed from the model's tasks to a backend without a window system of its own.
class TrayMailbox {
 public:
  void post(int message);
  // The next message; waits for one.
  int take();
  // The next message, or nothing after `wait`.
  std::optional<int> take(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<int> messages_;
};

}  // namespace tavrin::desktop
