#include "host/host_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::host {
namespace {

// Sixty-four characters. open looks for it in the bridge script, and the refusal cases drop,
// change or shorten it.
const std::string kSecret(64, 'a');

// What happened, in order, on every thread.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so has and starting scan a snapshot without holding the lock while other
  // threads add events.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has(const std::string& event) {
    const auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // The events that start with `prefix`, in order.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& event : events()) {
      if (event.starts_with(prefix)) found.push_back(std::move(event));
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The test's thread is the window's thread: posted work waits until the test runs it.
class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(Journal& journal) : journal_(journal) {}

  void open(const std::string& bridge_script) override {
    // Journals whether the bridge script embedded kSecret, which the first test expects to see as
    // "open with secret".
    journal_.add(bridge_script.find(kSecret) != std::string::npos ? "open with secret" : "open");
  }
  void show(std::string_view uri) override { journal_.add("show " + std::string(uri)); }
  void present() override { journal_.add("present"); }
  // Nothing posted runs here. It waits in the queue until run_posted_until or take_posted picks it
  // up.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    wake_.notify_one();
  }
  void evaluate(const std::string& body, Page::Evaluated done) override {
    journal_.add("evaluate " + body);
    // The callback is kept rather than called, so a test can deliver a script's result later, even
    // after the exit.
    evaluations.push_back(std::move(done));
  }
  void hide() override { journal_.add("hide"); }
  void quit() override { journal_.add("quit"); }
  void reload() override { journal_.add("reload"); }
  void notify(std::string_view id, const Notice& notice) override {
    journal_.add("notify " + std::string(id) + " " + notice.title + ": " + notice.body);
  }

  // Runs posted work until `done` holds. The limit is a safety net against a hang, not a measurement.
  void run_posted_until(const std::function<bool()>& done) {
    // The condition is checked before each item, so nothing is run when it already holds.
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !posted_.empty(); })) {
          ADD_FAILURE() << "nothing more was posted";
          return;
        }
        // The work is taken under the lock but run after the lock is released, so posted work can
        // post more without deadlocking.
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }
  std::deque<std::function<void()>> take_posted() {
    std::lock_guard lock(mutex_);
    // Empties the queue and hands back what was waiting, so a test can run it after the host is
    // destroyed.
    return std::exchange(posted_, {});
  }

  std::vector<Page::Evaluated> evaluations;

 private:
  Journal& journal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

class FakeReply final : public Reply {
 public:
  FakeReply(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void settle(std::string_view settlement) override { journal_.add("answer " + name_ + " " + std::string(settlement)); }
  void refuse(std::string_view message) override { journal_.add("refuse " + name_ + " " + std::string(message)); }

 private:
  Journal& journal_;
  const std::string name_;
};

class JournalObserver final : public Observer {
 public:
  explicit JournalObserver(Journal& journal) : journal_(journal) {}
  void window_opened(Page&) override { journal_.add("window_opened"); }
  void page_loaded(std::string_view uri) override { journal_.add("page_loaded " + std::string(uri)); }
  void call_received(std::string_view command, std::string_view) override {
    journal_.add("call_received " + std::string(command));
  }
  void call_answered(std::string_view command, const Answer&) override {
    journal_.add("call_answered " + std::string(command));
  }
  void start_done() override { journal_.add("start_done"); }
  void exit_requested(ExitCause cause) override {
    // Any cause but close, such as signal, is journaled as "other".
    journal_.add(std::string("exit_requested ") + (cause == ExitCause::close ? "close" : "other"));
  }
  void exit_done() override { journal_.add("exit_done"); }

 private:
  Journal& journal_;
};

// A door that a handler waits at until the test opens it.
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // Declared after promise_ so that promise_ is constructed first. It is a shared_future, so
  // several threads may wait at the same gate.
  std::shared_future<void> opened_ = promise_.get_future().share();
};

class HostCoreTest : public ::testing::Test {
 protected:
  HostCoreTest() {
    // The default answer echoes the command as a JSON string, so "status" settles as
    // {"ok":true,"value":"status"}. settle relies on this echo.
    handlers.serve = [this](std::string_view command, std::string_view) {
      journal.add("serve " + std::string(command));
      return Answer{Outcome::success, "\"" + std::string(command) + "\""};
    };
    handlers.on_start = [this] { journal.add("on_start"); };
    handlers.on_exit_request = [this] { journal.add("on_exit_request"); };
  }

  // Ticks::manual is passed, and the tests drive the watch themselves by calling tick.
  void make() { core = std::make_unique<HostCore>(backend, handlers, &observer, kSecret, Ticks::manual); }

  static PostedMessage message(const std::string& command) {
    // Builds a message that passes every check: the right secret, a command, args of {}, the top
    // frame and the page's own URI. The refusal cases each change one field of it.
    return {.secret = kSecret, .command = command, .args = "{}", .from_top_frame = true,
            .shown_uri = std::string(kPageUri)};
  }
  // The reply carries the command's name, so its journal line reads "answer" or "refuse" followed
  // by that name.
  void call(const std::string& command) { core->receive(message(command), std::make_unique<FakeReply>(journal, command)); }
  void run_until(const std::string& event) {
    backend.run_posted_until([&] { return journal.has(event); });
  }
  void start() {
    make();
    core->activate();
    // Waiting for start_done means on_start has finished before the test sends anything.
    run_until("start_done");
  }
  // Everything queued on the command thread so far has run and what it posted has run too.
  void settle() {
    // Uses a new name each time, sync1 then sync2 and so on, so the wait cannot be met by an
    // earlier sync's answer.
    const std::string name = "sync" + std::to_string(++syncs_);
    call(name);
    // Calls are served one at a time in arrival order, so once this answer appears, the calls
    // queued before it have been served.
    run_until("answer " + name + R"( {"ok":true,"value":")" + name + "\"}");
  }
  // Whether every one of `events` happened, in this order; events of different threads are
  // compared only where one waits for the other.
  bool in_order(const std::vector<std::string>& events) {
    const auto all = journal.events();
    auto from = all.begin();
    for (const auto& event : events) {
      // Each search starts from the previous match, so an event found only earlier in the journal
      // counts as out of order.
      from = std::find(from, all.end(), event);
      if (from == all.end()) {
        ADD_FAILURE() << "missing or out of order: " << event;
        return false;
      }
    }
    return true;
  }

  Journal journal;
  FakeBackend backend{journal};
  JournalObserver observer{journal};
  Handlers handlers;
  // Last: gone before what it refers to. On the heap, where the sanitizer sees a use after the end.
  std::unique_ptr<HostCore> core;

 private:
  int syncs_ = 0;
};

TEST_F(HostCoreTest, OpensTheWindowWithTheSecretAndRunsTheStartHookAheadOfEveryCall) {
  Gate entered;
  Gate starting;
  // on_start signals that it has begun and then holds, so the two calls below arrive while the
  // start hook is still running.
  handlers.on_start = [&] {
    journal.add("on_start");
    entered.open();
    starting.wait();
  };
  make();
  core->activate();
  entered.wait();
  call("status");
  call("servers");
  starting.open();
  run_until("call_answered servers");

  const auto events = journal.events();
  // The window opens with the secret in its script and shows the page before on_start runs.
  EXPECT_EQ(std::vector(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"open with secret", "window_opened", "show app://localhost/index.html",
                                      "on_start"}));
  // Both calls are received during on_start, but they are answered only after start_done.
  EXPECT_TRUE(in_order({"on_start", "call_received status", "call_received servers", "start_done",
                        R"(answer status {"ok":true,"value":"status"})", "call_answered status",
                        R"(answer servers {"ok":true,"value":"servers"})",
                        "call_answered servers"}));
  EXPECT_EQ(journal.starting("serve "), (std::vector<std::string>{"serve status", "serve servers"}));
  // With the window already open, a second activate only presents it.
  core->activate();  // a second launch
  EXPECT_EQ(journal.events().back(), "present");
}

struct RefusalCase {
  std::string name;
  PostedMessage message;
};

TEST_F(HostCoreTest, RefusesEveryMessageThatFailsACheckAndRunsNothingForIt) {
  const auto with = [](auto change) {
    PostedMessage m = message("connect");
    change(m);
    return m;
  };
  // Each case changes exactly one field of an otherwise valid connect message, so each refusal is
  // owed to that one field.
  const std::vector<RefusalCase> cases = {
      {"no secret", with([](PostedMessage& m) { m.secret.reset(); })},
      {"wrong secret", with([](PostedMessage& m) { m.secret = std::string(64, 'b'); })},
      {"short secret", with([](PostedMessage& m) { m.secret = kSecret.substr(1); })},
      {"no command", with([](PostedMessage& m) { m.command.reset(); })},
      {"no args", with([](PostedMessage& m) { m.args.reset(); })},
      {"inner frame", with([](PostedMessage& m) { m.from_top_frame = false; })},
      {"nothing shown", with([](PostedMessage& m) { m.shown_uri.reset(); })},
      {"foreign page", with([](PostedMessage& m) { m.shown_uri = "https://example.com/"; })},
      {"lookalike origin", with([](PostedMessage& m) { m.shown_uri = "app://localhost.example.com/"; })},
  };
  start();
  for (const auto& c : cases) {
    core->receive(c.message, std::make_unique<FakeReply>(journal, c.name));
    // Checked straight after receive, without running any posted work, so each refusal must be
    // given at once.
    EXPECT_TRUE(journal.has("refuse " + c.name + " " + std::string(kRefusedMessage))) << c.name;
  }
  settle();
  // Only the sync call was served or reported to the observer. No refused message reached either.
  EXPECT_EQ(journal.starting("serve "), std::vector<std::string>{"serve sync1"});
  EXPECT_EQ(journal.starting("call_received "), std::vector<std::string>{"call_received sync1"});
}

TEST_F(HostCoreTest, AnExitLetsTheRunningCallFinishAnswersTheQueuedAsClosingThenQuits) {
  Gate entered;
  Gate connecting;
  // connect signals that it has entered serve and then holds, keeping the command thread busy
  // while status queues behind it.
  handlers.serve = [&](std::string_view command, std::string_view) {
    journal.add("serve " + std::string(command));
    if (command == "connect") {
      entered.open();
      connecting.wait();
    }
    return Answer{Outcome::success, "{}"};
  };
  start();
  call("connect");
  entered.wait();
  call("status");
  core->request_exit(ExitCause::close);
  core->request_exit(ExitCause::quit);  // changes nothing
  call("servers");                      // after the request: answered at once
  const std::string closing(kClosingMessage);
  EXPECT_TRUE(journal.has("refuse servers " + closing));
  connecting.open();
  run_until("quit");

  // hide follows the exit request at once, and the queued status and the late servers are refused
  // with the closing message. connect, still running, is answered before exit_done and quit.
  EXPECT_TRUE(in_order({"serve connect", "call_received status", "exit_requested close", "hide",
                        "refuse servers " + closing, "refuse status " + closing,
                        R"(answer connect {"ok":true,"value":{}})", "call_answered connect", "exit_done", "quit"}));
  EXPECT_TRUE(in_order({"serve connect", "on_exit_request", "exit_done"}));
  // Neither status nor servers was ever served.
  EXPECT_EQ(journal.starting("serve "), std::vector<std::string>{"serve connect"});
  core->activate();  // the window does not come back
  EXPECT_EQ(journal.events().back(), "quit");
}

// The page's promise settles in the form the bridge script reads; a command's answer that is no
// JSON value becomes an error there.
TEST_F(HostCoreTest, EachAnswerReachesThePageAsItsSettlement) {
  // garbled and cut succeed with text that is not a JSON value, so the page receives an error
  // instead of their text.
  const std::vector<std::pair<std::string, Answer>> answers = {
      {"servers", {Outcome::success, R"([{"id":"de-fra"}])"}},
      {"connect", {Outcome::failure, "Authorization was cancelled."}},
      {"garbled", {Outcome::success, "<html>"}},
      {"cut", {Outcome::success, R"({"id":)"}},
  };
  handlers.serve = [&](std::string_view command, std::string_view) {
    for (const auto& [name, answer] : answers) {
      if (name == command) return answer;
    }
    return Answer{Outcome::success, "null"};
  };
  start();
  for (const auto& [name, answer] : answers) call(name);
  run_until("call_answered cut");

  EXPECT_EQ(journal.starting("answer "),
            (std::vector<std::string>{
                R"(answer servers {"ok":true,"value":[{"id":"de-fra"}]})",
                R"(answer connect {"ok":false,"error":"Authorization was cancelled."})",
                R"(answer garbled {"ok":false,"error":"The command's answer is not valid JSON."})",
                R"(answer cut {"ok":false,"error":"The command's answer is not valid JSON."})",
            }));
}

TEST_F(HostCoreTest, AWebProcessThatDiesIsReplacedUnlessTheApplicationIsEnding) {
  make();
  core->web_process_ended();  // no window yet
  core->activate();
  run_until("start_done");
  core->web_process_ended();
  // Once the window is open, a dead web process leads to a reload.
  EXPECT_EQ(journal.events().back(), "reload");
  core->request_exit(ExitCause::quit);
  core->web_process_ended();
  run_until("quit");
  // The death after the exit request does not reload, so only one reload is journaled.
  EXPECT_EQ(journal.starting("reload").size(), 1u);
}

TEST_F(HostCoreTest, AnExitBeforeTheWindowOpenedNeverOpensIt) {
  make();
  core->request_exit(ExitCause::signal);
  core->activate();
  run_until("quit");
  // The window is never opened or shown, and on_start never runs. Only the exit hooks and quit
  // happen.
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"exit_requested other", "on_exit_request", "exit_done", "quit"}));
}

TEST_F(HostCoreTest, ScriptResultsAfterTheExitAndScriptsPostedAfterTheHostAreDropped) {
  start();
  std::vector<std::string> results;
  // Records a result's JSON or its error text. Only the first script's result is expected to
  // arrive.
  const auto keep = [&](Result<std::string> json) { results.push_back(json ? *json : json.error().text()); };
  core->evaluate("return 1;", keep);
  // Evaluated from another thread. The request reaches the backend only when posted work runs,
  // hence the wait below for two evaluations.
  std::thread([&] { core->evaluate("return 2;", keep); }).join();
  backend.run_posted_until([&] { return backend.evaluations.size() == 2; });
  backend.evaluations[0]("1");
  EXPECT_EQ(results, std::vector<std::string>{"1"});

  core->request_exit(ExitCause::quit);
  run_until("quit");
  backend.evaluations[1]("2");  // came back after the window closed
  std::thread([&] { core->evaluate("return 3;", keep); }).join();
  // Work posted by the third evaluate is taken out before the host is destroyed and run afterward.
  // The checks below expect it to evaluate nothing and deliver no result.
  auto late = backend.take_posted();
  core.reset();
  for (auto& work : late) work();  // would touch the host that is gone

  EXPECT_EQ(results, std::vector<std::string>{"1"});
  EXPECT_EQ(journal.starting("evaluate "), (std::vector<std::string>{"evaluate return 1;", "evaluate return 2;"}));
}

TEST_F(HostCoreTest, ServesOnlyThePagesOriginAndTellsWhatIsMissing) {
  handlers.page_file = [](std::string_view path) -> Result<PageFile> {
    if (path == "/index.html") return PageFile{"<!DOCTYPE html>", "text/html"};
    return std::unexpected(AppError("No such file."));
  };
  make();
  const auto index = core->serve_file("app://localhost/index.html", "/index.html");
  // A file under the page's own origin is served with status 200 and the bytes and type that
  // page_file returned.
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.file.bytes, "<!DOCTYPE html>");
  EXPECT_EQ(index.file.mime, "text/html");
  const auto missing = core->serve_file("app://localhost/gone.js", "/gone.js");
  // An error from page_file becomes a 404 whose body is the error's text.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.file.bytes, "No such file.");
  const auto foreign = core->serve_file("app://elsewhere/index.html", "/index.html");
  // A different host gets a plain 404 even though page_file would serve this path.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.file.bytes, "Not found.");
  EXPECT_EQ(foreign.file.mime, "text/plain");
}

TEST_F(HostCoreTest, TheWatchRunsOnlyBetweenTheStartHookAndTheExitAndNeverDuringACall) {
  Gate starting;
  Gate connecting;
  std::atomic<bool> in_call = false;
  std::atomic<bool> watched_in_call = false;
  // on_start holds at a gate so that a tick can arrive during the start hook. serve marks when a
  // call is running, so the watch can check that it never overlaps one.
  handlers.on_start = [&] { starting.wait(); };
  handlers.serve = [&](std::string_view command, std::string_view) {
    in_call = true;
    if (command == "connect") connecting.wait();
    in_call = false;
    return Answer{Outcome::success, "\"" + std::string(command) + "\""};
  };
  handlers.watch = [&]() -> std::optional<Notice> {
    watched_in_call = watched_in_call || in_call;
    journal.add("watch");
    return std::nullopt;
  };
  make();
  core->activate();
  core->tick();  // on_start is still running
  starting.open();
  run_until("start_done");
  settle();
  // The tick made while on_start held produced no watch, as this zero count shows.
  EXPECT_EQ(journal.starting("watch").size(), 0u);

  core->tick();
  settle();
  EXPECT_EQ(journal.starting("watch").size(), 1u);

  call("connect");
  core->tick();
  core->tick();  // one watch waits at a time
  connecting.open();
  settle();
  // The two ticks made during connect add only one watch, which ran after the call ended.
  EXPECT_EQ(journal.starting("watch").size(), 2u);
  EXPECT_FALSE(watched_in_call);

  Gate disconnecting;
  handlers.serve = [&](std::string_view command, std::string_view) {
    if (command == "disconnect") disconnecting.wait();
    return Answer{Outcome::success, "{}"};
  };
  call("disconnect");
  core->tick();  // queued behind the call, then dropped by the exit
  core->request_exit(ExitCause::close);
  // A tick after the exit request runs no watch either, so the count stays at two.
  core->tick();
  disconnecting.open();
  run_until("quit");
  EXPECT_EQ(journal.starting("watch").size(), 2u);
}

TEST_F(HostCoreTest, EachNewNoticeIsShownOnceAndAgainAfterNone) {
  const Notice dropped{"VPN Orvane", "The connection dropped; traffic is held."};
  const Notice still{"VPN Orvane", "Still no connection; traffic is held."};
  // Expected notices: dropped once for its two ticks, still once for its two ticks, and still
  // again after the two empty results.
  const std::vector<std::optional<Notice>> watched = {std::nullopt, dropped, dropped, still, still,
                                                      std::nullopt, std::nullopt, still};
  std::size_t next = 0;
  // at throws if the watch runs more times than there are entries, and next is compared with the
  // size afterward.
  handlers.watch = [&] { return watched.at(next++); };
  start();
  for (std::size_t i = 0; i < watched.size(); ++i) {
    core->tick();
    settle();
  }
  EXPECT_EQ(next, watched.size());
  EXPECT_EQ(journal.starting("notify "),
            (std::vector<std::string>{"notify connection VPN Orvane: The connection dropped; traffic is held.",
                                      "notify connection VPN Orvane: Still no connection; traffic is held.",
                                      "notify connection VPN Orvane: Still no connection; traffic is held."}));
}

}  // namespace
}  // namespace orvane::host
