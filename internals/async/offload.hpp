#pragma once

// Moving slow work off an event loop and back: the work runs on other threads, and the coroutine
// that waits for it resumes on its own executor as soon as the work is done. The completion is
// posted straight to that executor, never through the queue of the threads that did the work, so
// a finished result is not held back behind work still waiting there.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace async {

// A completion callable once from any thread: it hands `Result` to the handler on the handler's
// own executor, and keeps that executor from running out of work until then.
template <class Result>
using Completion = std::move_only_function<void(std::exception_ptr, Result)>;

template <class Result, class Handler>
Completion<Result> PostBack(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](std::exception_ptr fault,
                                                                Result result) mutable {
    auto executor = work.get_executor();
    boost::asio::post(executor, [handler = std::move(handler), work = std::move(work), fault,
                                 result = std::move(result)]() mutable {
      std::move(handler)(fault, std::move(result));
    });
  };
}

// Runs `work` on `pool`; the awaiting coroutine resumes on its own executor with the result, or
// with the exception the work threw. The result type must be default-constructible.
template <class Work>
auto RunOn(boost::asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     void(std::exception_ptr, Result)>(
      [&pool](auto handler, Work work) {
        boost::asio::post(
            pool, [done = PostBack<Result>(std::move(handler)), work = std::move(work)]() mutable {
              std::exception_ptr fault;
              Result result{};
              try {
                result = work();
              } catch (...) {
                fault = std::current_exception();
              }
              done(fault, std::move(result));
            });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace async
