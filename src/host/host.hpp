#pragma once

// The window host: one window holding the application's page, served from memory under its own
// origin, and a bridge that carries the page's calls to native code. The platform backend lives
// in its own file beside this header; nothing here names a toolkit type.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::host {

// The page's origin; the page reaches the bridge only from here.
inline constexpr std::string_view kPageOrigin = "app://localhost";

struct Window {
  std::string label;
  std::string title;
  std::string page;  // path within the page's origin, "index.html"
  int width = 0;     // inner size
  int height = 0;
  bool centered = false;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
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

// How one page call ends: `invoke` resolves with the JSON value or rejects with the text.
struct Reply {
  enum class Kind { resolve, reject };
  Kind kind;
  std::string text;  // resolve: a JSON text; reject: the message
};

struct Handlers {
  // Answers every request to the page's origin; runs on the window's thread.
  std::function<Result<PageFile>(std::string_view path)> page_file;
  // The rest run on the host's command thread, one at a time, in the order the calls came.
  std::function<Reply(std::string_view command, std::string_view args_json)> serve;
  std::function<void()> on_start;         // once, after the window exists
  std::function<void()> on_exit_request;  // once, when the user or the system asks to quit
};

// Opens the window and runs until the application exits; the exit status, or why no window
// could be made (no display, for example).
[[nodiscard]] Result<int> run(const Settings& settings, const Handlers& handlers);

}  // namespace orvane::host
