#include "host/host_core.hpp"

#include <utility>

#include "host/page_bridge.hpp"

namespace orvane::host {

HostCore::HostCore(Backend& backend, const Handlers& handlers, Observer* observer, std::string secret, Ticks ticks)
    : backend_(backend), handlers_(handlers), observer_(observer), secret_(std::move(secret)) {
  if (ticks == Ticks::clock && handlers_.watch) clock_ = std::thread([this] { keep_time(); });
}

HostCore::~HostCore() {
  if (clock_.joinable()) {
    {
      std::lock_guard lock(clock_mutex_);
      clock_stopping_ = true;
    }
    clock_wake_.notify_one();
    clock_.join();
  }
  flags_->gone = true;
}

void HostCore::activate() {
  if (opened_) {
    if (!exiting_) backend_.present();
    return;
  }
  if (exiting_) return;  // a signal came before the toolkit had finished starting
  opened_ = true;
  backend_.open(bridge_script(secret_));
  if (observer_ != nullptr) observer_->window_opened(*this);
  backend_.show(kPageUri);
  // Queued before the page can call, so it runs ahead of every command.
  commands_.submit({[this] {
                      if (handlers_.on_start) handlers_.on_start();
                      started_ = true;
                      if (observer_ != nullptr) post([this] { observer_->start_done(); });
                    },
                    {}});
}

void HostCore::receive(const PostedMessage& message, std::unique_ptr<Reply> reply) {
  // Only the page's own top frame knows the secret, and the view must still show that page.
  if (!message.secret || !same_secret(*message.secret, secret_) || !message.command || !message.args ||
      !message.from_top_frame || !message.shown_uri || !is_page_uri(*message.shown_uri)) {
    reply->refuse(kRefusedMessage);
    return;
  }
  if (exiting_ || !handlers_.serve) {
    reply->refuse(kClosingMessage);
    return;
  }
  if (observer_ != nullptr) observer_->call_received(*message.command, *message.args);
  // Whichever of run and drop happens takes the reply on to the window's thread, where the
  // toolkit wants it answered and released.
  auto held = std::make_shared<std::unique_ptr<Reply>>(std::move(reply));
  commands_.submit({
      [this, held, command = *message.command, args = *message.args] {
        Answer outcome = handlers_.serve(command, args);
        post([this, reply = std::shared_ptr<Reply>(std::move(*held)), command, outcome = std::move(outcome)] {
          reply->settle(settlement(outcome));
          if (observer_ != nullptr) observer_->call_answered(command, outcome);
        });
      },
      [this, held] { post([reply = std::shared_ptr<Reply>(std::move(*held))] { reply->refuse(kClosingMessage); }); },
  });
}

HostCore::Served HostCore::serve_file(std::string_view uri, std::string_view path) const {
  Result<PageFile> file = std::unexpected(AppError("Not found."));
  if (is_page_uri(uri) && handlers_.page_file) file = handlers_.page_file(path);
  if (!file) return {404, PageFile{file.error().text(), "text/plain"}};
  return {200, std::move(*file)};
}

void HostCore::page_loaded(std::string_view uri) {
  if (observer_ != nullptr) observer_->page_loaded(uri);
}

void HostCore::web_process_ended() {
  if (opened_ && !exiting_) backend_.reload();
}

void HostCore::request_exit(ExitCause cause) {
  if (exiting_) return;
  exiting_ = true;
  if (observer_ != nullptr) observer_->exit_requested(cause);
  if (opened_) backend_.hide();
  commands_.close_with([this] {
    if (handlers_.on_exit_request) handlers_.on_exit_request();
    post([this] { finish(); });
  });
}

void HostCore::finish() {
  if (observer_ != nullptr) observer_->exit_done();
  flags_->closed = true;
  backend_.quit();
}

void HostCore::evaluate(std::string body, Evaluated done) {
  if (std::this_thread::get_id() != window_thread_) {
    post([this, body = std::move(body), done = std::move(done)]() mutable { evaluate(std::move(body), std::move(done)); });
    return;
  }
  if (!opened_ || flags_->closed) return;
  backend_.evaluate(body, [flags = flags_, done = std::move(done)](Result<std::string> json) {
    if (!flags->closed) done(std::move(json));
  });
}

void HostCore::tick() {
  if (!handlers_.watch || !started_ || exiting_) return;
  if (watch_queued_.exchange(true)) return;  // a slow watch is not piled up behind itself
  commands_.submit({[this] { watch_once(); }, [this] { watch_queued_ = false; }});
}

void HostCore::watch_once() {
  if (!exiting_) {
    auto notice = handlers_.watch();
    if (notice != last_notice_) {
      last_notice_ = notice;
      if (notice) {
        post([this, notice = std::move(*notice)] {
          if (!exiting_) backend_.notify(kNoticeId, notice);
        });
      }
    }
  }
  watch_queued_ = false;
}

// Work for the window's thread that may arrive after the core is gone (evaluate() from another
// thread just before the exit, for one) does nothing then.
void HostCore::post(std::function<void()> work) {
  backend_.post([flags = flags_, work = std::move(work)] {
    if (!flags->gone) work();
  });
}

void HostCore::keep_time() {
  std::unique_lock lock(clock_mutex_);
  while (!clock_wake_.wait_for(lock, kWatchPeriod, [this] { return clock_stopping_; })) {
    lock.unlock();
    tick();
    lock.lock();
  }
}

}  // namespace orvane::host
