// The desktop window's state, owned by the main thread: the last driver
// status, the settings form, the message bar, the service state and the page
// on display; its creation and its per-frame update.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "poller.hpp"
#include "service.hpp"
#include "settings.hpp"

struct ImGuiStyle;

namespace e_tarvo::gui {

// The page shown in the central area.
enum class Tab { Dashboard, Settings };

// The window repaints at least this often, so that new status snapshots show
// without user input.
inline constexpr std::chrono::milliseconds STATUS_REPAINT_INTERVAL{3000};

// What one frame asks of the window loop.
class Frame {
 public:
  // Asks for another frame `delay` from now, even without input; the
  // earliest request of the frame wins.
  void request_repaint_after(std::chrono::milliseconds delay) {
    if (!repaint_after_ || delay < *repaint_after_) repaint_after_ = delay;
  }
  std::optional<std::chrono::milliseconds> repaint_after() const { return repaint_after_; }

 private:
  std::optional<std::chrono::milliseconds> repaint_after_;
};

struct GuiApp {
  // The last snapshot drained from `status_rx`; the default one until the
  // first arrives.
  StatusSnapshot status;
  // Receiving end of the status channel, drained at every frame.
  StatusReceiver status_rx;
  // The settings form, edited in place; saved by the settings page and by the
  // service installation.
  DriverConfig config;
  // Text of the message bar; none hides the bar.
  std::optional<std::string> message;
  // True when `message` reports a failure.
  bool message_is_error = false;
  // The service state as last queried or set by an action.
  ServiceState service_state = ServiceState::NotInstalled;
  Tab tab = Tab::Dashboard;

  // Installs the window's theme into `style`, loads the settings, starts the
  // status poller on a detached thread (asking the loaded host and port) and
  // queries the service state. A poller thread that cannot be started ends
  // the process.
  static GuiApp create(ImGuiStyle& style);

  // Draws one frame into the toolkit's current frame: takes in the newest
  // status snapshot, asks for the next repaint, then draws the header, the
  // footer, the message bar and the page of `tab`.
  void update(Frame& frame);
};

}  // namespace e_tarvo::gui
