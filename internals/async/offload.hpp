#pragma once

// Moving slow work off an event loop and back: the work runs on other threads, and the coroutine
// that waits for it resumes on its own executor as soon as the work is done. The completion is
// posted straight to that executor, never through the queue of the threads that did the work, so
// a finished result is not held back behind work still waiting there.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "internals/async/departure.hpp"

namespace async {

// The end of an operation, callable from any thread: it hands `Result` to the waiting handler on
// the handler's own executor, and keeps that executor from running out of work until then. Copies
// share one end: the first call delivers, later ones are dropped (a result that comes after the
// client left, say).
template <class Result>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : state_(std::make_shared<State>()) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    state_->deliver = [handler = std::move(handler), work = std::move(work)](
                          std::exception_ptr fault, Result result) mutable {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), work = std::move(work), fault,
                                   result = std::move(result)]() mutable {
        std::move(handler)(fault, std::move(result));
      });
    };
  }

  // True when this call ended the operation.
  bool operator()(std::exception_ptr fault, Result result) const {
    if (state_ == nullptr || state_->ended.exchange(true, std::memory_order_acq_rel)) return false;
    auto deliver = std::move(state_->deliver);
    deliver(fault, std::move(result));
    return true;
  }
  bool ended() const { return state_ == nullptr || state_->ended.load(std::memory_order_acquire); }

 private:
  struct State {
    std::atomic<bool> ended{false};
    std::move_only_function<void(std::exception_ptr, Result)> deliver;
  };
  std::shared_ptr<State> state_;
};

// Starts an operation with `start(completion)` from a coroutine and waits for its result. When
// `departure` says the client has gone, before the start or while waiting, the coroutine resumes
// at once with `on_gone` and the operation's own result is dropped whenever it comes.
template <class Result, class Start>
boost::asio::awaitable<Result> Await(Departure* departure, Result on_gone, Start start) {
  // However the wait ends, the next operation starts without this one's hook.
  struct HookCleared {
    Departure* departure;
    ~HookCleared() {
      if (departure != nullptr) departure->ClearHook();
    }
  } cleared{departure};
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(std::exception_ptr, Result)>(
      [departure, &on_gone, &start](auto handler) {
        Completion<Result> done(std::move(handler));
        if (departure != nullptr) {
          if (departure->gone()) {
            done(nullptr, std::move(on_gone));
            return;
          }
          departure->OnLeave([done, on_gone]() mutable { done(nullptr, std::move(on_gone)); });
        }
        std::move(start)(std::move(done));
      },
      boost::asio::use_awaitable);
}

}  // namespace async
