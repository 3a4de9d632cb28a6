/*
 * Checks CommandThread with jobs that write to a shared Journal. Each Job pairs a function that
 * runs with one that is called when the job is dropped. The first test holds the first job at a
 * gate so the rest queue behind it, then checks their order, that no two overlap and that they ran
 * off the test's thread. The second test closes while one job runs and one waits, and checks that
 * close_with lets the running job end, drops queued and later jobs, ignores a second close and
 * runs its own function last.
 */
#include "host/command_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::host {
namespace {

// Records what ran, where, and whether two jobs ever overlapped.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  int running = 0;
  bool overlapped = false;
  std::thread::id thread;

  void enter(const std::string& name) {
    std::lock_guard lock(mutex);
    // The check comes before the count goes up, so a job only sees jobs that were already inside.
    overlapped = overlapped || running > 0;
    ++running;
    thread = std::this_thread::get_id();
    events.push_back(name);
  }
  void leave() {
    std::lock_guard lock(mutex);
    --running;
  }
  void note(const std::string& name) {
    std::lock_guard lock(mutex);
    events.push_back(name);
  }
};

// A default shared_future is not valid, so a job built without a gate runs straight through.
CommandThread::Job job(Journal& journal, const std::string& name, std::shared_future<void> gate = {}) {
  return {[&journal, name, gate] {
            journal.enter(name);
            if (gate.valid()) gate.wait();
            journal.leave();
          },
          [&journal, name] { journal.note("dropped " + name); }};
}

TEST(CommandThread, ServesJobsOneAtATimeInOrderOfArrivalOffTheCallersThread) {
  Journal journal;
  std::promise<void> open;
  {
    CommandThread commands;
    commands.submit(job(journal, "start", open.get_future().share()));
    for (const char* name : {"status", "servers", "connect"}) commands.submit(job(journal, name));
    // The gate opens only after the three later jobs are submitted, so they have queued while
    // start was held.
    open.set_value();
    std::promise<void> done;
    // This job is queued last, so once done is set the four earlier jobs have run. Its drop
    // function is empty.
    commands.submit({[&done] { done.set_value(); }, {}});
    done.get_future().wait();
  }
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start", "status", "servers", "connect"}));
  EXPECT_FALSE(journal.overlapped);
  EXPECT_NE(journal.thread, std::this_thread::get_id());
}

TEST(CommandThread, ClosingWaitsForTheRunningJobDropsTheQueuedOnesThenRunsTheLast) {
  Journal journal;
  std::promise<void> started;
  std::promise<void> release;
  CommandThread commands;
  commands.submit({[&] {
                     journal.enter("connect");
                     started.set_value();
                     release.get_future().wait();
                     journal.leave();
                   },
                   {}});
  commands.submit(job(journal, "status"));
  // Once started is set, connect is running and status is waiting in the queue when close_with
  // arrives.
  started.get_future().wait();

  std::promise<void> exited;
  commands.close_with([&] {
    journal.enter("exit");
    journal.leave();
    exited.set_value();
  });
  commands.close_with([&] { journal.note("second exit"); });
  commands.submit(job(journal, "late"));
  release.set_value();
  exited.get_future().wait();

  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"connect", "dropped status", "dropped late", "exit"}));
  EXPECT_FALSE(journal.overlapped);
}

}  // namespace
}  // namespace orvane::host
