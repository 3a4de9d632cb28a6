#pragma once

// What the window host guarantees, whatever the toolkit: only the page's own top frame with the
// launch's secret reaches the commands; calls run on the command thread one at a time, after the
// start hook; every call gets exactly one answer, also when the exit drops it; the exit waits for
// the running command, then runs the exit callback, then closes the window; the observer hears of
// each step; the watch is asked between calls. A backend (gtk_webkit.cpp, cocoa_webkit.mm) only
// translates between its toolkit and this core, through the Backend interface below.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/command_thread.hpp"
#include "host/host.hpp"
#include "host/page_bridge.hpp"

namespace orvane::host {

inline constexpr std::string_view kClosingMessage = "The application is closing.";
inline constexpr std::string_view kRefusedMessage = "This page may not call the application.";
inline constexpr std::string_view kNoDisplayMessage = "Couldn't open a window: no display is available.";

// The page the window shows.
inline constexpr std::string_view kPageUri = "app://localhost/index.html";
static_assert(kPageUri.starts_with(kPageOrigin));

// The signals that ask the application to exit, as closing the window does. Without the
// backend's handlers for them each would end the process at once, skipping the exit callback.
inline constexpr std::array<int, 3> kExitSignals{SIGTERM, SIGINT, SIGHUP};

// Every notice goes to the desktop under this one identifier, so that a newer one replaces the
// one shown before.
inline constexpr std::string_view kNoticeId = "connection";

// How often the watch is asked: a dropped connection is told within a few seconds.
inline constexpr std::chrono::seconds kWatchPeriod(1);

// The toolkit's side. Every call comes on the window's thread, except post(), which any thread
// may call.
class Backend {
 public:
  // Makes the window and its view, with `bridge_script` run at document start in the top frame
  // of the page's origin only; nothing is shown or loaded yet.
  virtual void open(const std::string& bridge_script) = 0;
  // Loads `uri` into the view and shows the window, focused.
  virtual void show(std::string_view uri) = 0;
  virtual void present() = 0;  // brings the open window forward
  // Runs `work` on the window's thread, in order of posting.
  virtual void post(std::function<void()> work) = 0;
  // Runs `body` as the body of an async function in the view's top frame; `done` runs on the
  // window's thread, or not at all once the window is gone.
  virtual void evaluate(const std::string& body, Page::Evaluated done) = 0;
  virtual void hide() = 0;
  // Closes the window, if any, and ends the event loop.
  virtual void quit() = 0;
  virtual void reload() = 0;  // loads the shown page again
  // Shows a desktop notification, replacing the one shown under the same `id`.
  virtual void notify(std::string_view id, const Notice& notice) = 0;

 protected:
  ~Backend() = default;
};

// How one posted message is answered; exactly one call is made, on the window's thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // The message's promise resolves with this text (a settlement() of the answer), which the
  // bridge script reads.
  virtual void settle(std::string_view settlement) = 0;
  virtual void refuse(std::string_view message) = 0;  // the message's promise is rejected
};

// One message from the bridge script, as the toolkit hands it over.
struct PostedMessage {
  std::optional<std::string> secret;  // each field: none when it is missing or not a string
  std::optional<std::string> command;
  std::optional<std::string> args;
  bool from_top_frame = false;         // sent by the top frame of the page's origin, as far as the toolkit tells
  std::optional<std::string> shown_uri;  // what the view shows now
};

// Who calls tick(): the core's own clock, every kWatchPeriod, or the caller.
enum class Ticks { clock, manual };

class HostCore final : public Page {
 public:
  // Made on the window's thread, which every call below but evaluate() and tick() must come on.
  HostCore(Backend& backend, const Handlers& handlers, Observer* observer, std::string secret,
           Ticks ticks = Ticks::clock);
  ~HostCore();
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  // The application was started or asked to show itself: the first time the window opens and the
  // start hook is queued ahead of every call; later the window comes forward.
  void activate();
  // A message from the bridge: refused, answered as closing, or queued as a call.
  void receive(const PostedMessage& message, std::unique_ptr<Reply> reply);
  // Answers a request to the page's origin; 404 with a text when there is no such file.
  struct Served {
    int status = 200;
    PageFile file;
  };
  Served serve_file(std::string_view uri, std::string_view path) const;
  void page_loaded(std::string_view uri);
  // The view's web process is gone: the page comes back unless the application is ending.
  void web_process_ended();
  // Closing the window, quitting, or a signal: the command running now finishes, the exit
  // callback runs, then the window closes and the loop ends. Asking again changes nothing.
  void request_exit(ExitCause cause);
  bool exiting() const { return exiting_; }

  // Any thread, between window_opened and exit_done.
  void evaluate(std::string body, Evaluated done) override;
  // Queues the watch unless it is not yet, or no longer, time; any thread.
  void tick();

 private:
  struct Flags {
    bool closed = false;  // the window is gone: late script results are dropped
    bool gone = false;    // the core is gone: posted work does nothing
  };

  void post(std::function<void()> work);
  void watch_once();
  void finish();
  void keep_time();

  Backend& backend_;
  const Handlers& handlers_;
  Observer* const observer_;
  const std::string secret_;
  const std::thread::id window_thread_ = std::this_thread::get_id();
  const std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();  // window thread only
  bool opened_ = false;
  std::atomic<bool> exiting_ = false;
  std::atomic<bool> started_ = false;       // on_start has returned
  std::atomic<bool> watch_queued_ = false;  // one watch at a time
  std::optional<Notice> last_notice_;       // command thread only

  std::mutex clock_mutex_;
  std::condition_variable clock_wake_;
  bool clock_stopping_ = false;
  std::thread clock_;  // stopped first in the destructor: it queues jobs
  // Last member: its thread is joined before anything it may call goes away.
  CommandThread commands_;
};

}  // namespace orvane::host
