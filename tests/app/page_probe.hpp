#pragma once

// The observer of vpn-orvane-probe: reports what the window does on standard output, one line
// per event, and runs each line of standard input in the page. The window tests, the tunnel test
// through the window and the benchmarks read these lines:
//
//   loaded URI                       the page finished loading
//   page {json}                      the page's visible state, whenever it changed
//   call CMD ARGS                    a page call, queued
//   answer CMD ok|error TEXT         its answer
//   start-hook done
//   exit-request close|quit|signal
//   exit-done
//   eval ok JSON | eval error TEXT   a standard-input line, run as the body of an async function
//   watch TITLE | watch none         the host asked the watch, which read ORVANE_PROBE_NOTICE
//
// With ORVANE_PROBE_NOTICE naming a file, the host's watch reads it: a title line and a body line
// are the notice; no file, or an empty one, is none.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/host.hpp"

namespace orvane::testing {

class PageProbe final : public host::Observer {
 public:
  PageProbe();
  ~PageProbe() override;  // stops watching standard input and the page
  PageProbe(const PageProbe&) = delete;
  PageProbe& operator=(const PageProbe&) = delete;

  void window_opened(host::Page& page) override;
  void page_loaded(std::string_view uri) override;
  void call_received(std::string_view command, std::string_view args_json) override;
  void call_answered(std::string_view command, const orvane::Answer& answer) override;
  void start_done() override;
  void exit_requested(host::ExitCause cause) override;
  void exit_done() override;

  // The watch that reads ORVANE_PROBE_NOTICE; none when that is not set.
  static std::function<std::optional<orvane::Notice>()> notice_watch();

 private:
  void evaluate(std::string body, host::Page::Evaluated done);
  void snapshot();
  void show_snapshot(const std::string& json);
  void watch();
  bool read_input(std::string& pending);

  std::mutex mutex_;
  host::Page* page_ = nullptr;  // guarded by mutex_; set only while the window is open
  std::string last_snapshot_;   // window thread only
  int wake_[2] = {-1, -1};      // a byte written to wake_[1] ends watch()
  std::thread watcher_;         // standard input and the snapshot clock
};

}  // namespace orvane::testing
