/*
 * Reports what the host window does as one line per event on standard output, and runs each
 * standard-input line as script in the page. The host calls the observer methods, and most of them
 * print a line and then ask the page for a snapshot. `window_opened` stores the page under
 * `mutex_` and starts a watcher thread that polls standard input and a 250 ms clock. Both threads
 * reach the page only through `evaluate`, which does nothing once `exit_done` has cleared the
 * page. The destructor wakes the watcher through the pipe and joins it before either pipe end is
 * closed.
 */
#include "app/page_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane::testing {
namespace {

// Often enough to see every state the page shows for a moment, such as a connect in progress.
constexpr std::chrono::milliseconds kSnapshotPeriod(250);

// What the tests look at, as one JSON text; empty until the page has its controls.
constexpr const char* kSnapshotScript = R"js(
  const $ = (id) => document.getElementById(id);
  const power = $('power');
  const select = $('server');
  if (!power || !select) return '';
  const box = power.getBoundingClientRect();
  const hidden = (id) => $(id).classList.contains('hidden');
  return JSON.stringify({
    status: $('status').textContent,
    detail: $('detail').textContent,
    error: $('error').textContent,
    retryHidden: hidden('retry'),
    fieldHidden: hidden('serverField'),
    power: power.textContent,
    powerDisabled: power.disabled,
    powerOn: power.classList.contains('on'),
    powerCenter: [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)],
    options: [...select.options].map((o) => ({ value: o.value, text: o.text, disabled: o.disabled })),
    selected: select.value,
  });
)js";

// The window's thread and the watch on the command thread print; whole lines, one at a time.
void print_line(const std::string& line) {
  // One static mutex serves every caller, so the window thread and the watcher never interleave
  // parts of a line; the flush lets a reader on a pipe see each line at once, since stdout is
  // fully buffered there.
  static std::mutex printing;
  std::lock_guard lock(printing);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The signal case falls out of the switch, so any value other than close or quit prints "signal".
const char* name_of(host::ExitCause cause) {
  switch (cause) {
    case host::ExitCause::close:
      return "close";
    case host::ExitCause::quit:
      return "quit";
    case host::ExitCause::signal:
      break;
  }
  return "signal";
}

}  // namespace

PageProbe::PageProbe() {
  // Close-on-exec: the client's helper programs must not hold the probe's pipe.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("vpn-orvane-probe");
    std::abort();
  }
}

// Writing one byte, retried on EINTR, makes `poll` in `watch` report the read end and return; the
// thread is joined before the pipe is closed. If no window opened, there is no thread and only the
// pipe is closed.
PageProbe::~PageProbe() {
  if (watcher_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  close(wake_[0]);
  close(wake_[1]);
}

void PageProbe::window_opened(host::Page& page) {
  {
    std::lock_guard lock(mutex_);
    page_ = &page;
  }
  // The watcher starts only once a page exists, so no input line is read before there is a page to
  // run it in.
  watcher_ = std::thread([this] { watch(); });
}

void PageProbe::page_loaded(std::string_view uri) {
  print_line("loaded " + std::string(uri));
  snapshot();
}

void PageProbe::call_received(std::string_view command, std::string_view args_json) {
  print_line("call " + std::string(command) + " " + std::string(args_json));
  snapshot();
}

void PageProbe::call_answered(std::string_view command, const orvane::Answer& answer) {
  const bool ok = answer.outcome == orvane::Outcome::success;
  print_line("answer " + std::string(command) + (ok ? " ok " : " error ") + answer.body);
  snapshot();
}

void PageProbe::start_done() { print_line("start-hook done"); }

void PageProbe::exit_requested(host::ExitCause cause) { print_line(std::string("exit-request ") + name_of(cause)); }

void PageProbe::exit_done() {
  print_line("exit-done");
  std::lock_guard lock(mutex_);
  // Cleared under the lock, so later snapshots and input lines from the watcher become no-ops
  // instead of reaching a page that is going away.
  page_ = nullptr;
}

std::function<std::optional<orvane::Notice>()> PageProbe::notice_watch() {
  const char* file = std::getenv("ORVANE_PROBE_NOTICE");
  if (file == nullptr) return {};
  // The file is read afresh on each call. A missing file or an empty first line gives none; a file
  // with only a title gives an empty body.
  return [path = std::string(file)]() -> std::optional<orvane::Notice> {
    std::ifstream in(path);
    orvane::Notice notice;
    if (!std::getline(in, notice.title) || notice.title.empty()) {
      print_line("watch none");
      return std::nullopt;
    }
    std::getline(in, notice.body);
    print_line("watch " + notice.title);
    return notice;
  };
}

void PageProbe::evaluate(std::string body, host::Page::Evaluated done) {
  std::lock_guard lock(mutex_);
  // The lock is held through the call, so `exit_done` cannot clear the page while it is in use.
  if (page_ != nullptr) page_->evaluate(std::move(body), std::move(done));
}

void PageProbe::snapshot() {
  evaluate(kSnapshotScript, [this](Result<std::string> json) {
    // Failed evaluations print nothing.
    if (json) show_snapshot(*json);
  });
}

void PageProbe::show_snapshot(const std::string& json) {
  // The script returns a string, so the result is a JSON string whose text is itself JSON. A parse
  // failure yields a value that is not a string and is ignored. The empty string the script
  // returns before the controls exist is skipped, and so is a repeat of the last state, so "page"
  // lines appear only on a change.
  const auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return;
  auto page = value.get<std::string>();
  if (page.empty() || page == last_snapshot_) return;
  last_snapshot_ = std::move(page);
  print_line("page " + last_snapshot_);
}

// The probe's own thread: runs each line of standard input in the page and takes a snapshot on
// every tick of the clock, until woken through the pipe.
void PageProbe::watch() {
  using Clock = std::chrono::steady_clock;
  auto next_snapshot = Clock::now() + kSnapshotPeriod;
  std::string pending;
  bool reading = true;
  for (;;) {
    // Rounding up to whole milliseconds keeps `poll` from waking a fraction early and looping
    // without a snapshot; an overdue tick is clamped to zero below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_snapshot - Clock::now()).count();
    // A descriptor of -1 makes `poll` skip the entry, so after input ends only the pipe and the
    // clock are watched.
    pollfd watched[2] = {{wake_[0], POLLIN, 0}, {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(watched, 2, static_cast<int>(std::max<decltype(left)>(left, 0))) < 0) {
      if (errno == EINTR) continue;
      // Any other poll error ends the watcher for good.
      return;
    }
    // The wake byte is checked first, so a stop wins over pending input.
    if (watched[0].revents != 0) return;
    if (watched[1].revents != 0) reading = read_input(pending);
    if (Clock::now() >= next_snapshot) {
      snapshot();
      // The next tick is counted from after the snapshot, so ticks do not bunch up after a slow
      // one.
      next_snapshot = Clock::now() + kSnapshotPeriod;
    }
  }
}

// Runs every whole line that standard input has now; false once it has ended.
bool PageProbe::read_input(std::string& pending) {
  const auto run_line = [this](std::string line) {
    evaluate(std::move(line), [](Result<std::string> json) {
      print_line(json ? "eval ok " + *json : "eval error " + json.error().text());
    });
  };
  char chunk[4096];
  const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    // A last line with no line break is still run when input ends or fails.
    if (!pending.empty()) run_line(std::exchange(pending, {}));
    return false;
  }
  pending.append(chunk, static_cast<std::size_t>(got));
  // For example, pending "a\nb" runs "a" and keeps "b" until its line break arrives.
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    run_line(pending.substr(0, end));
    pending.erase(0, end + 1);
  }
  return true;
}

}  // namespace orvane::testing
