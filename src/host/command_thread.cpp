/*
 * Runs queued jobs one at a time on a single worker thread, in arrival order; submit, close_with
 * and serve share the queue and closing_ under mutex_, and wake_ rouses the worker. Closing swaps
 * out the queued jobs for their drop callbacks and leaves at most the last job.
 */
#include "host/command_thread.hpp"

#include <utility>

namespace orvane::host {

// thread_ is the last member, so the mutex, queue and flag exist before serve starts.
CommandThread::CommandThread() : thread_([this] { serve(); }) {}

CommandThread::~CommandThread() {
  close_with({});
  thread_.join();
}

void CommandThread::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  if (job.drop) job.drop();
}

void CommandThread::close_with(std::function<void()> last) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    dropped.swap(queue_);
    if (last) queue_.push_back({std::move(last), {}});
    wake_.notify_one();
  }
  // Outside the lock: a drop may hand its answer on at once.
  for (auto& job : dropped) {
    if (job.drop) job.drop();
  }
}

void CommandThread::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Only closing with an empty queue ends the loop: a queued last job runs first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.run) job.run();
  }
}

}  // namespace orvane::host
