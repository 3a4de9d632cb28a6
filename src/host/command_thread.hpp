#pragma once

// One thread that serves the page's calls, the start hook and the exit callback one at a time,
// in order of arrival, so that the window's event loop never waits for a command.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::host {

class CommandThread {
 public:
  struct Job {
    std::function<void()> run;   // on the command thread
    std::function<void()> drop;  // instead of `run`, on the closing thread, when the job never starts
  };

  CommandThread();
  // Closes without a last job if close_with was never called, and waits for the thread.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues a job behind the others. Once closing has begun the job is dropped at once.
  void submit(Job job);

  // Drops every queued job that has not started, lets the running one finish, then runs `last`
  // as the final job. Only the first call counts.
  void close_with(std::function<void()> last);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace orvane::host
