#pragma once

// The window host: one window holding the application's page, served from memory under its own
// origin, and a bridge that carries the page's calls to native code. The platform backend lives
// in its own file beside this header; nothing here names a toolkit type.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge_types/bridge_types.hpp"
#include "error/app_error.hpp"

namespace orvane::host {

// The one window: resizable, decorated, shown and focused at once, showing the page's
// index.html.
struct Window {
  std::string title;
  int width = 0;  // inner size
  int height = 0;
  std::span<const unsigned char> icon_rgba;  // straight RGBA rows, icon_size squared pixels
  int icon_size = 0;
};

struct Settings {
  std::string application_id;    // reverse-domain; also keeps a second launch from running
  std::string application_name;  // shown to the user
  std::string program_name;
  Window window;
};

struct PageFile {
  std::string bytes;
  std::string mime;
};

struct Handlers {
  // Answers every request to the page's origin; runs on the window's thread.
  std::function<Result<PageFile>(std::string_view path)> page_file;
  // The rest run on the host's command thread, one at a time, in the order the calls came.
  std::function<Answer(std::string_view command, std::string_view args_json)> serve;
  std::function<void()> on_start;         // once, after the window exists
  std::function<void()> on_exit_request;  // once, when the user or the system asks to quit
  // Asked about once a second, between calls, from when on_start has returned until the exit
  // request: a notice different from the last one shown goes to the desktop, and none resets, so
  // the same notice later is shown again. Without it nothing is watched.
  std::function<std::optional<Notice>()> watch;
};

// Why the application is ending.
enum class ExitCause { close, quit, signal };

// What an observer may ask of the host while the window is open.
class Page {
 public:
  // The awaited value as JSON text ("undefined" for a value JSON cannot hold), or the message of
  // what the script threw.
  using Evaluated = std::function<void(Result<std::string> json)>;

  // Runs `body` in the page's top frame as the body of an async function. Callable from any
  // thread between window_opened and exit_done; `done` runs on the window's thread, never after
  // exit_done.
  virtual void evaluate(std::string body, Evaluated done) = 0;

 protected:
  ~Page() = default;
};

// Told what the host does, for tests and measurements; the application runs without one. Every
// call comes on the window's thread, which waits for it: return quickly.
class Observer {
 public:
  virtual ~Observer() = default;
  // The window and its view exist and the page is about to load; `page` serves until exit_done.
  virtual void window_opened(Page& page) = 0;
  virtual void page_loaded(std::string_view uri) = 0;  // the view finished loading `uri`
  // A call that passed the origin and secret checks, as it is queued for the command thread.
  virtual void call_received(std::string_view command, std::string_view args_json) = 0;
  // The call's answer, just handed to the page.
  virtual void call_answered(std::string_view command, const Answer& answer) = 0;
  virtual void start_done() = 0;  // on_start has returned
  virtual void exit_requested(ExitCause cause) = 0;
  virtual void exit_done() = 0;  // on_exit_request has returned; the window goes next
};

// Opens the window and runs until the application exits; the exit status, or why no window
// could be made (no display, for example). An observer, when given, must outlive the call.
[[nodiscard]] Result<int> run(const Settings& settings, const Handlers& handlers, Observer* observer = nullptr);

}  // namespace orvane::host
